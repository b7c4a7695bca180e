#include "dbcore/page_pool.h"

#include <new>

#include "dbcore/error.h"
#include "dbcore/memory.h"

namespace {

constexpr uint32_t MIN_BUCKETS = 4;

int32_t capacity_for(uint16_t page_size, uint32_t budget, int16_t min_pages) {
  uint32_t pages = page_size ? budget / page_size : 0;
  if (pages > 0x7FFFFFFF) pages = 0x7FFFFFFF;
  int32_t capacity = int32_t(pages);
  return capacity < min_pages ? min_pages : capacity;
}

// ---- The hash index over the owned pages.

uint32_t bucket_of(const page_pool* pool, const pool_client* owner, uint32_t page_no) {
  uint64_t h = uint64_t(reinterpret_cast<uintptr_t>(owner)) * 0x9E3779B97F4A7C15ull;
  h = (h ^ page_no) * 0xC2B2AE3D27D4EB4Full;
  return uint32_t(h >> 32) & (pool->bucket_count - 1);
}

pool_page* index_find(const page_pool* pool, const pool_client* client, uint32_t page_no) {
  if (!pool->bucket_count) return nullptr;
  for (pool_page* p = pool->buckets[bucket_of(pool, client, page_no)]; p; p = p->hash_next)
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
// average). Raises 0x1008 with the pool unchanged when no memory is left; the
// table is C++ heap, so the allocator's countdown does not see it.
void index_reserve(page_pool* pool, uint32_t pages) {
  if (pages <= pool->bucket_count) return;
  uint32_t count = pool->bucket_count ? pool->bucket_count * 2 : MIN_BUCKETS;
  while (count < pages) count *= 2;
  auto** buckets = new (std::nothrow) pool_page*[count]();
  if (!buckets) raise_code(ERR_NO_MEMORY);
  delete[] pool->buckets;
  pool->buckets = buckets;
  pool->bucket_count = count;
  for (pool_page* p = pool->pages; p; p = p->next)
    if (p->owner) index_insert(pool, p);
}

void index_drop(page_pool* pool) {
  delete[] pool->buckets;
  pool->buckets = nullptr;
  pool->bucket_count = 0;
}

// ---- The pool's list, most recently used first.

void list_unlink(page_pool* pool, pool_page* page) {
  (page->prev ? page->prev->next : pool->pages) = page->next;
  (page->next ? page->next->prev : pool->last) = page->prev;
}

void list_push_front(page_pool* pool, pool_page* page) {
  page->prev = nullptr;
  page->next = pool->pages;
  (pool->pages ? pool->pages->prev : pool->last) = page;
  pool->pages = page;
}

void move_to_front(page_pool* pool, pool_page* page) {
  if (pool->pages == page) return;
  list_unlink(pool, page);
  list_push_front(pool, page);
}

// Gives an unowned page to client as its page page_no.
void adopt(page_pool* pool, pool_page* page, pool_client* client, uint32_t page_no) {
  page->owner = client;
  page->page_no = page_no;
  index_insert(pool, page);
}

// The page holds nothing from now on.
void disown(page_pool* pool, pool_page* page) {
  index_remove(pool, page);
  page->owner = nullptr;
}

void free_pages(page_pool* pool) {
  while (pool_page* p = pool->pages) {
    pool->pages = p->next;
    xfree(p);
  }
  pool->last = nullptr;
  pool->page_count = 0;
  index_drop(pool);
}

uint8_t* fetch(pool_client* client, uint32_t page_no) {
  page_pool* pool = client->pool;
  if (pool_page* hit = index_find(pool, client, page_no)) {
    move_to_front(pool, hit);
    return hit->data();
  }
  pool_page* page = pool->last;
  if (page && pool->page_count >= pool->capacity) {
    if (pool_client* old = page->owner) {
      old->evicted = 1;
      // A failing write-back leaves the page with its old owner, dirty, in
      // its place: nothing has been moved yet.
      if (page->dirty) old->write_page(old->context, page->data(), page->page_no);
      disown(pool, page);
    }
    move_to_front(pool, page);
  } else {
    // Room in the index first, so that a failure of either allocation
    // leaves the pool as it was.
    index_reserve(pool, uint32_t(pool->page_count) + 1);
    page = static_cast<pool_page*>(tagged_alloc(uint32_t(sizeof(pool_page)) + pool->page_size, TAG_POOL));
    page->owner = nullptr;
    page->hash_next = nullptr;
    list_push_front(pool, page);
    pool->page_count++;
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
  return page->data();
}

}  // namespace

page_pool* pool_create(uint16_t page_size, uint32_t budget, int16_t min_pages) {
  auto* pool = static_cast<page_pool*>(tagged_calloc(1, sizeof(page_pool), TAG_POOL));
  pool->capacity = capacity_for(page_size, budget, min_pages);
  pool->page_count = 0;
  pool->min_pages = min_pages;
  pool->pages = nullptr;
  pool->page_size = page_size;
  pool->clients = nullptr;
  pool->last = nullptr;
  pool->buckets = nullptr;
  pool->bucket_count = 0;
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

uint8_t* page_fetch(pool_client* client, uint32_t page_no) { return fetch(client, page_no); }

uint8_t* page_fetch_for_write(pool_client* client, uint32_t page_no) {
  uint8_t* data = fetch(client, page_no);
  // The fetched page is now first in the list.
  client->pool->pages->dirty = 1;
  return data;
}

void pool_flush(pool_client* client) {
  client->evicted = 1;
  // In the pool's order, most recently used first: the order of write-backs
  // is the one a failure part-way shows.
  for (pool_page* p = client->pool->pages; p; p = p->next) {
    if (p->owner == client && p->dirty) {
      client->write_page(client->context, p->data(), p->page_no);
      p->dirty = 0;
    }
  }
}

void pool_detach(pool_client* client) {
  client->evicted = 1;
  // A failing write-back stops here: the pages before it hold nothing, that
  // page and the ones after it stay the client's.
  for (pool_page* p = client->pool->pages; p; p = p->next) {
    if (p->owner != client) continue;
    if (p->dirty) {
      client->write_page(client->context, p->data(), p->page_no);
      p->dirty = 0;
    }
    disown(client->pool, p);
  }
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
