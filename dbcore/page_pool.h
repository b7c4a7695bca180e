// The page cache: fixed-size page buffers shared by the files registered with
// a pool, reused least recently used first.
//
// Order of use: every fetch gives its page the next stamp of the pool's
// clock, so the pages ordered by stamp, highest first, are the pool's list,
// most recently used first. A page holds one client's page (owner, page_no)
// or nothing (owner null, after pool_detach or a failed read). Only the least
// recently used page is ever reused, and only once page_count has reached
// capacity; a pool below capacity allocates a new page on every miss, even
// while pages that hold nothing exist. A pool of capacity 0 allocates one
// page and reuses it. Flushing and detaching go through the pages most
// recently used first, so that is the order of a client's write-backs.
// Clients: the registered files, most recently registered first.
// Index: every owned page is in the hash table under (owner, page_no), and no
// page that holds nothing is; no two pages hold the same (owner, page_no). The
// table only finds pages: it never decides which page is reused.
// Use queue: made when the order is first needed (a reuse, a flush or a
// detach; at the next such need again when there was no memory for it) and
// kept from then on until the pages are freed. It holds (page,
// stamp) in increasing stamp order; an entry whose stamp is no longer its
// page's is stale, and every page has exactly one entry that is not, so the
// first live entry is the least recently used page. A fetch that hits only
// writes a stamp and appends an entry: no other page is touched.
// Page states: clean (data = the file's page as read) or dirty (fetched for
// writing since it was read). A dirty page is written back exactly once: when
// it is reused for another page, or when its client is flushed, detached or
// released, or the pool is resized or destroyed.
// Failures leave the order and the index consistent: a failing write-back of
// a reused page leaves it with its old owner, still dirty, in its place in
// the order; a failing read leaves the page most recently used, holding
// nothing; a failing allocation (0x1008) leaves the pool as it was.
// Memory: the pool, its clients, its pages and its arrays are tagged blocks
// (TAG_POOL). Besides pool_create and pool_register, only a fetch that adds
// a page and pool_flush_in_order allocate and may raise 0x1008; reusing a
// page, flushing, detaching, releasing and resizing never fail for want of
// memory (without room for the use queue they find the order from the
// stamps).
#ifndef DBCORE_PAGE_POOL_H
#define DBCORE_PAGE_POOL_H

#include <cstdint>
#include <vector>

// Both opaque: a pool and a client are used only through the functions below.
struct page_pool;
struct pool_client;

// Callback: read or write one page of the client's file. Raise on failure.
using page_callback = void (*)(void* context, uint8_t* buffer, uint32_t page_no);
// Callback: write count consecutive pages of the client's file, first_page
// onwards, from buffers[0 .. count-1]. Raise on failure.
using run_callback = void (*)(void* context, uint8_t* const* buffers, uint32_t first_page,
                              uint32_t count);

// capacity = budget / page_size, raised to min_pages.
page_pool* pool_create(uint16_t page_size, uint32_t budget, int16_t min_pages);
pool_client* pool_register(page_pool* pool, void* context, page_callback read_page,
                           page_callback write_page);
// The page's data, valid until the next fetch on the same pool (with a
// capacity of at least 2, also through the next one).
uint8_t* page_fetch(pool_client* client, uint32_t page_no);
uint8_t* page_fetch_for_write(pool_client* client, uint32_t page_no);
// Writes back the client's dirty pages, disowns its pages, frees the client.
void pool_release(pool_client* client);
// Writes back and drops every page; capacity from the new budget.
void pool_resize(page_pool* pool, uint32_t budget);
// Releases every client, frees every page and the pool.
void pool_destroy(page_pool* pool);
// Frees every client, page and the pool without writing anything back: the
// last resort after a write-back failed, so that nothing stays allocated.
void pool_discard(page_pool* pool);
// Writes back the client's dirty pages and keeps them cached.
void pool_flush(pool_client* client);
// The same in page order, each run of consecutive dirty pages (up to
// max_run of them) in one call of write_run: a file's pages written in few
// large writes. A failing run leaves its pages and the ones after it dirty.
void pool_flush_in_order(pool_client* client, run_callback write_run, uint32_t max_run);
// Returns the client's evicted flag and clears it.
uint8_t pool_take_evicted(pool_client* client);
// Writes back the client's dirty pages and disowns them (they stay in the
// pool).
void pool_detach(pool_client* client);
// Data bytes per page.
uint16_t pool_page_size(const page_pool* pool);
// The pool the client is registered with.
page_pool* pool_of(const pool_client* client);

// Test inspection: what the pool keeps, copied out. Nothing here is needed
// to use a pool.
struct pool_page_view {
  const pool_client* owner;  // null: holds nothing
  uint32_t page_no;
  uint8_t dirty;
  uint64_t stamp;       // the pool's clock at the page's last use
  const uint8_t* data;  // the page's bytes; also what tells pages apart
};
struct pool_client_view {
  const pool_client* client;
  uint8_t evicted;
};
struct pool_view {
  int32_t capacity;
  int32_t page_count;
  uint16_t page_size;
  uint32_t bucket_count;                // of the hash index
  std::vector<pool_page_view> by_use;   // every page, most recently used first
  std::vector<pool_page_view> indexed;  // the pages the hash index holds
  bool has_use_queue;
  std::vector<pool_page_view> queued;     // the queue's live entries, newest first
  std::vector<pool_client_view> clients;  // most recently registered first
};
pool_view pool_inspect(const page_pool* pool);

#endif  // DBCORE_PAGE_POOL_H
