#include "dbcore/page_pool.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdint>

#include "dbcore/error.h"
#include "dbcore/memory.h"

struct pool_slab;

namespace {

struct pool_page {
  pool_client* owner;  // null: holds nothing
  uint32_t page_no;
  uint8_t dirty;
  uint64_t stamp;        // the pool's clock at its last use
  pool_page* hash_next;  // the next page of the same hash bucket
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
};

struct pool_use {
  pool_page* page;
  uint64_t stamp;
};

}  // namespace

struct page_pool {
  // Page counts are 32-bit: a build's pool holds more pages than 16 bits
  // count (the budget in bytes is what the caller sets).
  int32_t capacity;    // pages allocated before reuse starts
  int32_t page_count;  // pages allocated so far
  int16_t min_pages;   // lower bound of capacity
  uint16_t page_size;  // data bytes per page
  pool_client* clients;
  uint64_t clock;                         // the last stamp given
  pool_page* newest;                      // the page stamped last (null: none yet)
  pool_page** pages;                      // every allocated page, in allocation order
  uint32_t pages_room;                    // entries pages has room for
  pool_page** buckets;                    // hash table over the owned pages
  uint32_t bucket_count;                  // a power of two, at least page_count; 0: none yet
  pool_use* uses;                         // the use queue; null until first needed
  uint32_t use_head, use_tail, use_room;  // live and stale entries in [head, tail)
  pool_slab* slabs;  // the memory a large pool's pages are placed in, newest first
};

struct pool_client {
  page_pool* pool;
  pool_client* next;
  void* context;
  page_callback read_page;
  page_callback write_page;
  uint8_t evicted;  // the pool wrote back or took away one of its pages
};

namespace {

constexpr uint32_t MIN_BUCKETS = 4;

// ---- The pool's arrays (hash buckets, pages, use queue, flush lists) are
// tagged blocks like its pages, so the allocation countdown reaches their
// failures too.

// Room for count entries of T; null when there is no memory for it.
template <typename T>
T* array_try_alloc(uint64_t count) {
  uint64_t bytes = count * sizeof(T);
  if (bytes > UINT32_MAX - TAG_WORD_BYTES) return nullptr;  // more than a block holds
  return static_cast<T*>(tagged_try_alloc(uint32_t(bytes), TAG_POOL));
}

// The same; raises 0x1008 when there is no memory for it.
template <typename T>
T* array_alloc(uint64_t count) {
  T* array = array_try_alloc<T>(count);
  if (!array) raise_code(ERR_NO_MEMORY);
  return array;
}

void array_free(void* array) {
  if (array) xfree(array);
}

int32_t capacity_for(uint16_t page_size, uint32_t budget, int16_t min_pages) {
  uint32_t pages = page_size ? budget / page_size : 0;
  if (pages > 0x7FFFFFFF) pages = 0x7FFFFFFF;
  int32_t capacity = int32_t(pages);
  return capacity < min_pages ? min_pages : capacity;
}

// ---- The hash index over the owned pages.

// A client's consecutive pages fall in consecutive buckets: the buckets of the
// pages a client uses lie close together, which keeps them in cache.
uint32_t bucket_of(const page_pool* pool, const pool_client* owner, uint32_t page_no) {
  uint64_t h = uint64_t(reinterpret_cast<uintptr_t>(owner)) * 0x9E3779B97F4A7C15ull;
  return (uint32_t(h >> 32) + page_no) & (pool->bucket_count - 1);
}

// Starts loading the page's header and data, which the caller reads next:
// the lines come in together instead of one miss after another (measured
// against no prefetch, CPU time of mkindex on 1M records, median of 15 runs:
// all four keys 3.68 s -> 2.84 s, NAME 0.94 s -> 0.74 s, UPPER(NAME)+CODE
// 1.54 s -> 1.33 s; the prefetches written out one by one for 512-byte pages
// gained nothing over the loop). Always inlined: the compiler drops a call
// of a function that only prefetches, as one without effect.
[[gnu::always_inline]] inline void prefetch(const pool_page* page, uint16_t page_size) {
  const char* p = reinterpret_cast<const char*>(page);
  size_t bytes = sizeof(pool_page) + page_size;
  // Every line the header and the data touch, wherever the page starts.
  for (size_t at = 0; at < bytes; at += 64) __builtin_prefetch(p + at);
  __builtin_prefetch(p + bytes - 1);
}

pool_page* index_find(const page_pool* pool, const pool_client* client, uint32_t page_no) {
  if (!pool->bucket_count) return nullptr;
  pool_page* p = pool->buckets[bucket_of(pool, client, page_no)];
  if (p) prefetch(p, pool->page_size);
  for (; p; p = p->hash_next)
    if (p->owner == client && p->page_no == page_no) return p;
  return nullptr;
}

void index_insert(page_pool* pool, pool_page* page) {
  pool_page** bucket = &pool->buckets[bucket_of(pool, page->owner, page->page_no)];
  page->hash_next = *bucket;
  *bucket = page;
}

void index_remove(page_pool* pool, pool_page* page) {
  pool_page** link = &pool->buckets[bucket_of(pool, page->owner, page->page_no)];
  while (*link != page) link = &(*link)->hash_next;
  *link = page->hash_next;
  page->hash_next = nullptr;
}

// Makes the table large enough for `pages` pages (at most one per bucket on
// average). Raises 0x1008 with the pool unchanged when no memory is left.
void index_reserve(page_pool* pool, uint32_t pages) {
  if (pages <= pool->bucket_count) return;
  uint32_t count = pool->bucket_count ? pool->bucket_count * 2 : MIN_BUCKETS;
  while (count < pages) count *= 2;
  pool_page** buckets = array_alloc<pool_page*>(count);
  std::fill(buckets, buckets + count, nullptr);
  array_free(pool->buckets);
  pool->buckets = buckets;
  pool->bucket_count = count;
  for (int32_t i = 0; i < pool->page_count; ++i)
    if (pool->pages[i]->owner) index_insert(pool, pool->pages[i]);
}

// ---- Page memory.
//
// A large pool places its pages in slabs of memory mapped for them, in huge
// pages where the system offers them: a build reaches its pages at random,
// and huge pages spare it most address translation misses (measured against
// pages from the heap, CPU time of mkindex on 1M records, median of 12 runs:
// all four keys 3.07 s -> 2.82 s, NAME 0.96 s -> 0.77 s, UPPER(NAME)+CODE
// 1.41 s -> 1.28 s). Each page is still a tagged block of its own
// (tagged_place), counted and checked as any other. Builds with the address
// sanitizer take every page from the heap, where an overrun of a page is
// caught.

#if defined(__SANITIZE_ADDRESS__)
constexpr bool PLACE_IN_SLABS = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool PLACE_IN_SLABS = false;
#else
constexpr bool PLACE_IN_SLABS = true;
#endif
#else
constexpr bool PLACE_IN_SLABS = true;
#endif

constexpr size_t HUGE_PAGE_BYTES = size_t(2) << 20;
constexpr size_t SLAB_BYTES = size_t(4) << 20;
constexpr uint64_t SLAB_POOL_BYTES = uint64_t(8) << 20;  // pools of this many page bytes use slabs

}  // namespace

struct pool_slab {
  pool_slab* older;
  size_t used;  // bytes from the slab's start, this header included
};

namespace {

bool places_in_slabs(const page_pool* pool) {
  return PLACE_IN_SLABS &&
         uint64_t(pool->capacity) * (sizeof(pool_page) + pool->page_size) >= SLAB_POOL_BYTES;
}

// A new slab, aligned to a huge page; null when the system gives no memory.
pool_slab* new_slab(page_pool* pool) {
#ifdef _WIN32
  // Huge pages need a privilege there: the slab has ordinary ones.
  void* m = VirtualAlloc(nullptr, SLAB_BYTES, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!m) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(m);
#else
  size_t mapped = SLAB_BYTES + HUGE_PAGE_BYTES;
  void* m = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  uintptr_t at = reinterpret_cast<uintptr_t>(m);
  uintptr_t start = (at + HUGE_PAGE_BYTES - 1) & ~uintptr_t(HUGE_PAGE_BYTES - 1);
  if (start > at) munmap(m, start - at);
  size_t tail = mapped - (start - at) - SLAB_BYTES;
  if (tail) munmap(reinterpret_cast<void*>(start + SLAB_BYTES), tail);
#if DB_HAVE_MADV_HUGEPAGE
  // A hint: where huge pages are not offered, the slab has ordinary ones.
  madvise(reinterpret_cast<void*>(start), SLAB_BYTES, MADV_HUGEPAGE);
#endif
#endif
  auto* slab = reinterpret_cast<pool_slab*>(start);
  slab->older = pool->slabs;
  slab->used = (sizeof(pool_slab) + 7) & ~size_t(7);
  pool->slabs = slab;
  return slab;
}

// The memory of a new page, as a tagged block. Raises 0x1008 (the pool's
// pages unchanged) when there is none.
pool_page* new_page_block(page_pool* pool) {
  uint32_t bytes = uint32_t(sizeof(pool_page)) + pool->page_size;
  if (places_in_slabs(pool)) {
    size_t slot = (TAG_WORD_BYTES + bytes + 7) & ~size_t(7);
    pool_slab* slab = pool->slabs;
    if (!slab || slab->used + slot > SLAB_BYTES) slab = new_slab(pool);
    if (slab) {
      void* block = tagged_place(reinterpret_cast<uint8_t*>(slab) + slab->used, bytes, TAG_POOL);
      slab->used += slot;
      return static_cast<pool_page*>(block);
    }
  }
  return static_cast<pool_page*>(tagged_alloc(bytes, TAG_POOL));
}

// After every page has been released.
void free_slabs(page_pool* pool) {
  while (pool_slab* slab = pool->slabs) {
    pool->slabs = slab->older;
#ifdef _WIN32
    VirtualFree(slab, 0, MEM_RELEASE);
#else
    munmap(slab, SLAB_BYTES);
#endif
  }
}

// ---- The array of every page, for walks that visit each page once.

void pages_reserve(page_pool* pool, uint32_t pages) {
  if (pages <= pool->pages_room) return;
  uint32_t room = pool->pages_room ? pool->pages_room * 2 : MIN_BUCKETS;
  while (room < pages) room *= 2;
  pool_page** all = array_alloc<pool_page*>(room);
  for (int32_t i = 0; i < pool->page_count; ++i) all[i] = pool->pages[i];
  array_free(pool->pages);
  pool->pages = all;
  pool->pages_room = room;
}

// ---- The use queue.

bool live(const pool_use& use) { return use.page->stamp == use.stamp; }

// Room the queue keeps for `pages` pages: twice as many entries and two more,
// so that dropping the stale entries of a full queue always frees half of it.
uint64_t use_room_for(uint32_t pages) { return uint64_t(pages) * 2 + 2; }

// Moves the live entries to the start, in their order.
[[gnu::noinline]] void uses_compact(page_pool* pool) {
  uint32_t kept = 0;
  for (uint32_t i = pool->use_head; i < pool->use_tail; ++i)
    if (live(pool->uses[i])) pool->uses[kept++] = pool->uses[i];
  pool->use_head = 0;
  pool->use_tail = kept;
}

// A new queue of at least `room` entries holding the live entries in order;
// false, with the pool as it was, when there is no memory for it.
bool uses_try_rebuild(page_pool* pool, uint64_t room) {
  if (room > 0xFFFFFFFFull) return false;
  uint32_t size = 16;
  while (size < room) size *= 2;
  pool_use* uses = array_try_alloc<pool_use>(size);
  if (!uses) return false;
  uint32_t kept = 0;
  if (pool->uses) {
    for (uint32_t i = pool->use_head; i < pool->use_tail; ++i)
      if (live(pool->uses[i])) uses[kept++] = pool->uses[i];
  } else {
    for (int32_t i = 0; i < pool->page_count; ++i)
      uses[kept++] = {pool->pages[i], pool->pages[i]->stamp};
    std::sort(uses, uses + kept,
              [](const pool_use& a, const pool_use& b) { return a.stamp < b.stamp; });
  }
  array_free(pool->uses);
  pool->uses = uses;
  pool->use_head = 0;
  pool->use_tail = kept;
  pool->use_room = size;
  return true;
}

// The same; raises 0x1008 when there is no memory for it.
void uses_rebuild(page_pool* pool, uint64_t room) {
  if (!uses_try_rebuild(pool, room)) raise_code(ERR_NO_MEMORY);
}

void uses_reserve(page_pool* pool, uint32_t pages) {
  if (pool->uses && pool->use_room < use_room_for(pages)) uses_rebuild(pool, use_room_for(pages));
}

void uses_append(page_pool* pool, pool_page* page) {
  if (pool->use_tail == pool->use_room) uses_compact(pool);
  pool->uses[pool->use_tail++] = {page, page->stamp};
}

// The page becomes the most recently used.
void stamp(page_pool* pool, pool_page* page) {
  page->stamp = ++pool->clock;
  pool->newest = page;
  if (pool->uses) uses_append(pool, page);
}

void touch(page_pool* pool, pool_page* page) {
  if (page->stamp != pool->clock) stamp(pool, page);
}

// The least recently used page; the pool has at least one. A pool of one
// page (a table's record page) needs no queue to know it. The queue is made
// here when there is none yet; without memory for it the page of the lowest
// stamp is found by a walk over every page, so that reusing a page never
// fails for want of memory.
pool_page* least_recent(page_pool* pool) {
  if (pool->page_count == 1) return pool->pages[0];
  if (!pool->uses && !uses_try_rebuild(pool, use_room_for(uint32_t(pool->page_count))))
    return *std::min_element(
        pool->pages, pool->pages + pool->page_count,
        [](const pool_page* a, const pool_page* b) { return a->stamp < b->stamp; });
  while (!live(pool->uses[pool->use_head])) ++pool->use_head;
  return pool->uses[pool->use_head].page;
}

// Calls visit(page) for every page, most recently used first. Without
// memory for the use queue, the array of pages itself is put in that order
// (stamps are unique; nothing depends on the array's order), so a write-back
// never fails for want of memory: releasing a client or the pool must work
// when memory has run out.
template <typename Visit>
void each_by_use(page_pool* pool, Visit visit) {
  if (pool->uses || uses_try_rebuild(pool, use_room_for(uint32_t(pool->page_count)))) {
    for (uint32_t i = pool->use_tail; i-- > pool->use_head;)
      if (live(pool->uses[i])) visit(pool->uses[i].page);
    return;
  }
  std::sort(pool->pages, pool->pages + pool->page_count,
            [](const pool_page* a, const pool_page* b) { return a->stamp > b->stamp; });
  for (int32_t i = 0; i < pool->page_count; ++i) visit(pool->pages[i]);
}

// Gives an unowned page to client as its page page_no.
void adopt(page_pool* pool, pool_page* page, pool_client* client, uint32_t page_no) {
  page->owner = client;
  page->page_no = page_no;
  index_insert(pool, page);
}

bool dirty_page_of(const pool_client* client, const pool_page* page) {
  return page->owner == client && page->dirty;
}

// The page holds nothing from now on.
void disown(page_pool* pool, pool_page* page) {
  index_remove(pool, page);
  page->owner = nullptr;
}

void free_pages(page_pool* pool) {
  for (int32_t i = 0; i < pool->page_count; ++i) xfree(pool->pages[i]);
  free_slabs(pool);
  array_free(pool->pages);
  pool->pages = nullptr;
  pool->pages_room = 0;
  array_free(pool->uses);
  pool->uses = nullptr;
  pool->use_head = pool->use_tail = pool->use_room = 0;
  array_free(pool->buckets);
  pool->buckets = nullptr;
  pool->bucket_count = 0;
  pool->page_count = 0;
  pool->newest = nullptr;
}

// A fetch that the pool cannot answer from its pages: a page is reused or
// allocated, then read. Kept apart so that a hit runs through a short function.
[[gnu::noinline]] pool_page* fetch_miss(pool_client* client, uint32_t page_no) {
  page_pool* pool = client->pool;
  pool_page* page;
  if (pool->page_count > 0 && pool->page_count >= pool->capacity) {
    page = least_recent(pool);
    if (pool_client* old = page->owner) {
      old->evicted = 1;
      // A failing write-back leaves the page with its old owner, dirty, in
      // its place: nothing has been moved yet.
      if (page->dirty) old->write_page(old->context, page->data(), page->page_no);
      disown(pool, page);
    }
    touch(pool, page);
  } else {
    // Room in the arrays first, so that a failure of any allocation leaves
    // the pool as it was.
    uint32_t count = uint32_t(pool->page_count) + 1;
    index_reserve(pool, count);
    pages_reserve(pool, count);
    uses_reserve(pool, count);
    page = new_page_block(pool);
    page->owner = nullptr;
    page->hash_next = nullptr;
    pool->pages[pool->page_count++] = page;
    stamp(pool, page);
  }
  page->dirty = 0;
  adopt(pool, page, client, page_no);
  try {
    client->read_page(client->context, page->data(), page_no);
  } catch (...) {
    // The buffer holds no page now: a later fetch must read it again.
    disown(pool, page);
    throw;
  }
  return page;
}

pool_page* fetch(pool_client* client, uint32_t page_no) {
  page_pool* pool = client->pool;
  // The page used last is fetched again and again (a node read, then written).
  pool_page* newest = pool->newest;
  if (newest && newest->owner == client && newest->page_no == page_no) return newest;
  if (pool_page* hit = index_find(pool, client, page_no)) {
    touch(pool, hit);
    return hit;
  }
  return fetch_miss(client, page_no);
}

}  // namespace

page_pool* pool_create(uint16_t page_size, uint32_t budget, int16_t min_pages) {
  // Zeroed: no pages, no clients, no arrays, the clock at 0.
  auto* pool = static_cast<page_pool*>(tagged_calloc(1, sizeof(page_pool), TAG_POOL));
  pool->capacity = capacity_for(page_size, budget, min_pages);
  pool->min_pages = min_pages;
  pool->page_size = page_size;
  return pool;
}

pool_client* pool_register(page_pool* pool, void* context, page_callback read_page,
                           page_callback write_page) {
  auto* c = static_cast<pool_client*>(tagged_calloc(1, sizeof(pool_client), TAG_POOL));
  c->pool = pool;
  c->context = context;
  c->read_page = read_page;
  c->write_page = write_page;
  c->evicted = 0;
  c->next = pool->clients;
  pool->clients = c;
  return c;
}

uint8_t* page_fetch(pool_client* client, uint32_t page_no) {
  return fetch(client, page_no)->data();
}

uint8_t* page_fetch_for_write(pool_client* client, uint32_t page_no) {
  pool_page* page = fetch(client, page_no);
  page->dirty = 1;
  return page->data();
}

void pool_flush(pool_client* client) {
  page_pool* pool = client->pool;
  client->evicted = 1;
  // Most recently used first: the order of write-backs is the one a failure
  // part-way shows.
  each_by_use(pool, [client](pool_page* p) {
    if (dirty_page_of(client, p)) {
      client->write_page(client->context, p->data(), p->page_no);
      p->dirty = 0;
    }
  });
}

void pool_flush_in_order(pool_client* client, run_callback write_run, uint32_t max_run) {
  page_pool* pool = client->pool;
  pool_page** first = pool->pages;
  pool_page** last = pool->pages + pool->page_count;
  auto to_write = [client](const pool_page* p) { return dirty_page_of(client, p); };
  uint32_t count = uint32_t(std::count_if(first, last, to_write));
  client->evicted = 1;
  if (count == 0) return;
  if (max_run == 0) max_run = 1;
  // The dirty pages, then the buffers of one run (owned: the arrays go
  // however the writes end).
  tagged_block<pool_page*> dirty_block(array_alloc<pool_page*>(count));
  tagged_block<uint8_t*> buffers_block(array_alloc<uint8_t*>(std::min(count, max_run)));
  pool_page** dirty = dirty_block.get();
  uint8_t** buffers = buffers_block.get();
  std::copy_if(first, last, dirty, to_write);
  std::sort(dirty, dirty + count,
            [](const pool_page* a, const pool_page* b) { return a->page_no < b->page_no; });
  for (uint32_t start = 0; start < count;) {
    uint32_t end = start + 1;
    while (end < count && end - start < max_run &&
           dirty[end]->page_no == dirty[end - 1]->page_no + 1)
      ++end;
    for (uint32_t i = start; i < end; ++i) buffers[i - start] = dirty[i]->data();
    write_run(client->context, buffers, dirty[start]->page_no, end - start);
    for (uint32_t i = start; i < end; ++i) dirty[i]->dirty = 0;
    start = end;
  }
}

void pool_detach(pool_client* client) {
  page_pool* pool = client->pool;
  if (std::none_of(pool->pages, pool->pages + pool->page_count,
                   [client](const pool_page* p) { return dirty_page_of(client, p); })) {
    // Nothing to write, so no order to keep.
    client->evicted = 1;
    for (int32_t i = 0; i < pool->page_count; ++i)
      if (pool->pages[i]->owner == client) disown(pool, pool->pages[i]);
    return;
  }
  client->evicted = 1;
  // A failing write-back stops here: the pages before it hold nothing, that
  // page and the ones after it stay the client's.
  each_by_use(pool, [pool, client](pool_page* p) {
    if (p->owner != client) return;
    if (p->dirty) {
      client->write_page(client->context, p->data(), p->page_no);
      p->dirty = 0;
    }
    disown(pool, p);
  });
}

uint16_t pool_page_size(const page_pool* pool) { return pool->page_size; }

page_pool* pool_of(const pool_client* client) { return client->pool; }

pool_view pool_inspect(const page_pool* pool) {
  auto view_of = [](pool_page* p) {
    return pool_page_view{p->owner, p->page_no, p->dirty, p->stamp, p->data()};
  };
  pool_view v{};
  v.capacity = pool->capacity;
  v.page_count = pool->page_count;
  v.page_size = pool->page_size;
  v.bucket_count = pool->bucket_count;
  v.has_use_queue = pool->uses != nullptr;
  std::vector<pool_page*> pages(pool->pages, pool->pages + pool->page_count);
  std::sort(pages.begin(), pages.end(),
            [](const pool_page* a, const pool_page* b) { return a->stamp > b->stamp; });
  for (pool_page* p : pages) v.by_use.push_back(view_of(p));
  for (uint32_t b = 0; b < pool->bucket_count; ++b)
    for (pool_page* p = pool->buckets[b]; p; p = p->hash_next) v.indexed.push_back(view_of(p));
  if (pool->uses)
    for (uint32_t i = pool->use_tail; i-- > pool->use_head;)
      if (live(pool->uses[i])) v.queued.push_back(view_of(pool->uses[i].page));
  for (const pool_client* c = pool->clients; c; c = c->next) v.clients.push_back({c, c->evicted});
  return v;
}

void pool_release(pool_client* client) {
  pool_detach(client);
  page_pool* pool = client->pool;
  for (pool_client** link = &pool->clients; *link; link = &(*link)->next) {
    if (*link == client) {
      *link = client->next;
      break;
    }
  }
  xfree(client);
}

void pool_resize(page_pool* pool, uint32_t budget) {
  for (pool_client* c = pool->clients; c; c = c->next) pool_detach(c);
  free_pages(pool);
  pool->capacity = capacity_for(pool->page_size, budget, pool->min_pages);
}

void pool_destroy(page_pool* pool) {
  while (pool->clients) pool_release(pool->clients);
  free_pages(pool);
  xfree(pool);
}

uint8_t pool_take_evicted(pool_client* client) {
  uint8_t flag = client->evicted;
  client->evicted = 0;
  return flag;
}

void pool_discard(page_pool* pool) {
  while (pool_client* c = pool->clients) {
    pool->clients = c->next;
    xfree(c);
  }
  free_pages(pool);
  xfree(pool);
}
