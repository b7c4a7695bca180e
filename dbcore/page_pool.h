// The page cache: fixed-size page buffers shared by the files registered with
// a pool, kept in most-recently-used order.
//
// Lists:
//   - pages: every page the pool has allocated, most recently used first
//     (next towards the least recently used, prev towards the front, last the
//     least recently used). A page holds one client's page (owner, page_no)
//     or nothing (owner null, after pool_detach or a failed read). Only the
//     last page of the list is ever reused, and only once page_count has
//     reached capacity; a pool below capacity allocates a new page on every
//     miss, even while pages that hold nothing exist. A pool of capacity 0
//     allocates one page and reuses it. Flushing and detaching walk this
//     list, so a client's dirty pages are written most recently used first.
//   - clients: the registered files, most recently registered first.
// Index: every owned page is in the hash table under (owner, page_no), and no
// page that holds nothing is; no two pages hold the same (owner, page_no). The
// table only finds pages: it never decides which page is reused.
// Page states: clean (data = the file's page as read) or dirty (fetched for
// writing since it was read). A dirty page is written back exactly once: when
// it is reused for another page, or when its client is flushed, detached or
// released, or the pool is resized or destroyed.
// Failures leave the lists and the index consistent: a failing write-back of
// a reused page leaves it with its old owner, still dirty, in its place in
// the list; a failing read leaves the page at the front holding nothing; a
// failing allocation (0x1008) leaves the pool as it was.
#ifndef DBCORE_PAGE_POOL_H
#define DBCORE_PAGE_POOL_H

#include <cstdint>

struct pool_client;

// Callback: read or write one page of the client's file. Raise on failure.
using page_callback = void (*)(void* context, uint8_t* buffer, uint32_t page_no);

struct pool_page {
  pool_page* next;     // towards the least recently used
  pool_client* owner;  // null: holds nothing
  uint32_t page_no;
  uint8_t dirty;
  pool_page* prev;         // towards the most recently used
  pool_page* hash_next;    // the next page of the same hash bucket
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
};

struct page_pool {
  // Page counts are 32-bit: a build's pool holds more pages than 16 bits
  // count (the budget in bytes is what the caller sets).
  int32_t capacity;    // pages allocated before reuse starts
  int32_t page_count;  // pages allocated so far
  int16_t min_pages;   // lower bound of capacity
  pool_page* pages;    // most recently used first
  uint16_t page_size;  // data bytes per page
  pool_client* clients;
  pool_page* last;        // the least recently used page
  pool_page** buckets;    // hash table over the owned pages (C++ heap)
  uint32_t bucket_count;  // a power of two, at least page_count; 0: none yet
};

struct pool_client {
  page_pool* pool;
  pool_client* next;
  void* context;
  page_callback read_page;
  page_callback write_page;
  uint8_t evicted;  // the pool wrote back or took away one of its pages
};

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
// Returns the client's evicted flag and clears it.
uint8_t pool_take_evicted(pool_client* client);
// Writes back the client's dirty pages and disowns them (they stay listed).
void pool_detach(pool_client* client);

#endif  // DBCORE_PAGE_POOL_H
