#include "dbcore/page_pool.h"

#include "dbcore/memory.h"

namespace {

int16_t capacity_for(uint16_t page_size, uint32_t budget, int16_t min_pages) {
  uint32_t pages = page_size ? budget / page_size : 0;
  if (pages > 0x7FFF) pages = 0x7FFF;
  int16_t capacity = int16_t(pages);
  return capacity < min_pages ? min_pages : capacity;
}

// Moves page (whose predecessor is prev, null when it is first) to the front.
void move_to_front(page_pool* pool, pool_page* page, pool_page* prev) {
  if (!prev) return;
  prev->next = page->next;
  page->next = pool->pages;
  pool->pages = page;
}

void free_pages(page_pool* pool) {
  while (pool_page* p = pool->pages) {
    pool->pages = p->next;
    xfree(p);
  }
  pool->page_count = 0;
}

uint8_t* fetch(pool_client* client, uint32_t page_no) {
  page_pool* pool = client->pool;
  pool_page* prev = nullptr;
  pool_page* last_prev = nullptr;  // predecessor of the last page
  for (pool_page* p = pool->pages; p; prev = p, p = p->next) {
    if (p->owner == client && p->page_no == page_no) {
      move_to_front(pool, p, prev);
      return p->data();
    }
    if (!p->next) last_prev = prev;
  }
  pool_page* page = nullptr;
  pool_page* last = prev;  // the loop ended with prev at the last page
  if (last && pool->page_count >= pool->capacity) {
    page = last;
    if (page->owner) {
      page->owner->evicted = 1;
      // A failing write-back leaves the page with its old owner, dirty, in
      // its place: nothing has been moved yet.
      if (page->dirty) page->owner->write_page(page->owner->context, page->data(), page->page_no);
    }
    move_to_front(pool, page, last_prev);
  } else {
    page = static_cast<pool_page*>(tagged_alloc(uint32_t(sizeof(pool_page)) + pool->page_size, TAG_POOL));
    page->next = pool->pages;
    pool->pages = page;
    pool->page_count++;
  }
  page->owner = client;
  page->page_no = page_no;
  page->dirty = 0;
  try {
    client->read_page(client->context, page->data(), page_no);
  } catch (...) {
    // The buffer holds no page now: a later fetch must read it again.
    page->owner = nullptr;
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
  for (pool_page* p = client->pool->pages; p; p = p->next) {
    if (p->owner == client && p->dirty) {
      client->write_page(client->context, p->data(), p->page_no);
      p->dirty = 0;
    }
  }
}

void pool_detach(pool_client* client) {
  client->evicted = 1;
  for (pool_page* p = client->pool->pages; p; p = p->next) {
    if (p->owner != client) continue;
    if (p->dirty) {
      client->write_page(client->context, p->data(), p->page_no);
      p->dirty = 0;
    }
    p->owner = nullptr;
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
