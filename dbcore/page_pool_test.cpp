/*
 * Checks the page pool by what its callbacks see. The first tests run short fetch sequences over
 * in-memory files and compare the log of reads and writes with a list traced by hand. The last
 * test drives the pool and a linked-list model through the same random operations, each side with
 * its own files, log and armed faults, and compares both after each step. Pool blocks are counted
 * when a test ends, so a test must give back its pool, and one that makes allocations fail must
 * switch that off again.
 */
#include "testsupport/raised.h"
#include "dbcore/page_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dbcore/error.h"
#include "dbcore/memory.h"

namespace {

// A file of pages in memory that logs every callback.
struct fake_file {
  std::string name;
  std::map<uint32_t, uint8_t> contents;  // first byte of each page
  // Both files of a test point at the same log, so the order of callbacks across clients shows, as
  // in "ra1", "rb1", "wa1".
  std::vector<std::string>* log;
  bool fail_writes = false;
};

void read_cb(void* ctx, uint8_t* buf, uint32_t page) {
  auto* f = static_cast<fake_file*>(ctx);
  f->log->push_back("r" + f->name + std::to_string(page));
  // A page never written gets a zero entry here through operator[]. The rest of the buffer is left
  // as the pool handed it over.
  buf[0] = f->contents[page];
}

void write_cb(void* ctx, uint8_t* buf, uint32_t page) {
  auto* f = static_cast<fake_file*>(ctx);
  // Raises before logging or storing, so a failed write leaves no trace in the log or the
  // contents.
  if (f->fail_writes) raise_code(28);
  f->log->push_back("w" + f->name + std::to_string(page));
  f->contents[page] = buf[0];
}

struct PagePool : ::testing::Test {
  std::vector<std::string> log;
  fake_file a{"a", {}, &log}, b{"b", {}, &log};
  void TearDown() override { EXPECT_EQ(memory_usage(TAG_POOL).blocks, 0); }
};

// 8192 / 512 gives 16 pages. 512 and 600 both give 1 after the division rounds down, which the
// minimum raises to 2. A zero budget with a zero minimum stays at 0.
TEST_F(PagePool, CapacityFromBudgetAndMinimum) {
  struct {
    uint16_t size;
    uint32_t budget;
    int16_t min;
    int16_t capacity;
  } cases[] = {{512, 8192, 2, 16}, {512, 512, 2, 2}, {512, 600, 2, 2}, {37, 0, 0, 0}};
  for (const auto& c : cases) {
    page_pool* p = pool_create(c.size, c.budget, c.min);
    EXPECT_EQ(pool_inspect(p).capacity, c.capacity);
    pool_destroy(p);
  }
}

// Capacity is 16 / 8 = 2. After fetching 1, 2, 1 the order of use is 1, 2, so page 3 takes the
// buffer of 2 and page 1 survives.
TEST_F(PagePool, ReusesLeastRecentlyUsed) {
  page_pool* p = pool_create(8, 16, 2);
  pool_client* c = pool_register(p, &a, read_cb, write_cb);
  page_fetch(c, 1);
  page_fetch(c, 2);
  page_fetch(c, 1);  // hit: nothing read
  page_fetch(c, 3);  // reuses the page of 2
  page_fetch(c, 1);  // still cached
  EXPECT_EQ(log, (std::vector<std::string>{"ra1", "ra2", "ra3"}));
  EXPECT_EQ(pool_inspect(p).page_count, 2);
  EXPECT_EQ(pool_take_evicted(c), 1);
  // Taking the flag clears it, so the second call returns 0 although page 2 is still gone.
  EXPECT_EQ(pool_take_evicted(c), 0);
  pool_destroy(p);
}

// Capacity 8 leaves room for both pages, so two log entries mean that the third fetch was a hit
// and that the clients did not share page 0.
TEST_F(PagePool, PageIsIdentifiedByClientAndNumber) {
  page_pool* p = pool_create(8, 64, 2);
  a.contents[0] = 'A';
  b.contents[0] = 'B';
  pool_client* ca = pool_register(p, &a, read_cb, write_cb);
  pool_client* cb = pool_register(p, &b, read_cb, write_cb);
  EXPECT_EQ(page_fetch(ca, 0)[0], 'A');
  EXPECT_EQ(page_fetch(cb, 0)[0], 'B');
  EXPECT_EQ(page_fetch(ca, 0)[0], 'A');
  EXPECT_EQ(log.size(), 2u);
  pool_destroy(p);
}

TEST_F(PagePool, DirtyPageWrittenOnceOnReuseOrRelease) {
  page_pool* p = pool_create(8, 0, 0);  // capacity 0: one page, always reused
  pool_client* c = pool_register(p, &a, read_cb, write_cb);
  page_fetch_for_write(c, 5)[0] = 'x';
  page_fetch(c, 5);  // read again: stays dirty, nothing written
  // The expected log has "wa5" before "ra6": the old bytes must leave the buffer before the read
  // overwrites them.
  page_fetch(c, 6);  // reuse writes 5 back
  page_fetch_for_write(c, 6)[0] = 'y';
  EXPECT_EQ(pool_inspect(p).page_count, 1);
  pool_release(c);   // writes 6
  pool_destroy(p);
  EXPECT_EQ(log, (std::vector<std::string>{"ra5", "wa5", "ra6", "wa6"}));
  EXPECT_EQ(a.contents[5], 'x');
  EXPECT_EQ(a.contents[6], 'y');
}

// The write-back fails while page 1 is being replaced by page 2. Page 1 must stay first, owned and
// dirty, or its 'z' would be lost.
TEST_F(PagePool, FailedWriteBackLeavesPageWithOwnerDirtyInPlace) {
  page_pool* p = pool_create(8, 0, 0);
  pool_client* c = pool_register(p, &a, read_cb, write_cb);
  page_fetch_for_write(c, 1)[0] = 'z';
  a.fail_writes = true;
  EXPECT_THROW(page_fetch(c, 2), db_error);
  pool_page_view first = pool_inspect(p).by_use.at(0);
  EXPECT_EQ(first.owner, c);
  EXPECT_EQ(first.page_no, 1u);
  EXPECT_EQ(first.dirty, 1);
  // Must come before pool_destroy, which writes the dirty page back and is what puts 'z' in the
  // file.
  a.fail_writes = false;
  pool_destroy(p);
  EXPECT_EQ(a.contents[1], 'z');
}

// With every allocation failing, a full pool still reuses its least recently
// used page and writes back in its order of use: without room for the use
// queue, the order comes from the stamps.
TEST_F(PagePool, ReuseAndWriteBacksNeedNoMemory) {
  page_pool* p = pool_create(8, 8 * 4, 2);  // capacity 4
  pool_client* ca = pool_register(p, &a, read_cb, write_cb);
  pool_client* cb = pool_register(p, &b, read_cb, write_cb);
  for (uint32_t n : {1u, 2u, 3u}) page_fetch_for_write(ca, n)[0] = uint8_t('a' + n);
  page_fetch_for_write(cb, 1)[0] = 'B';
  page_fetch(ca, 2);  // by use: a2 b1 a3 a1
  // The fetches so far must not have built the queue, or the steps below would not exercise the
  // ordering by stamps.
  ASSERT_FALSE(pool_inspect(p).has_use_queue);
  log.clear();
  mem_fail_after(0);
  page_fetch(ca, 4);            // reuses a1's page: by use a4 a2 b1 a3
  page_fetch_for_write(ca, 4);  // a hit
  pool_flush(ca);               // a4 a2 a3
  // The flush left a3 clean, so its reuse logs just "rb2" and no second "wa3".
  page_fetch(cb, 2);            // reuses a3's page: by use b2 a4 a2 b1
  pool_detach(cb);              // b1
  page_fetch_for_write(ca, 2);  // a hit
  // The budget equals the old one, yet the pages are still dropped. Page a2 is dirty again from
  // the hit above, hence the second "wa2".
  pool_resize(p, 8 * 4);        // a2; every page dropped
  mem_fail_after(-1);
  EXPECT_EQ(log,
            (std::vector<std::string>{"wa1", "ra4", "wa4", "wa2", "wa3", "rb2", "wb1", "wa2"}));
  EXPECT_EQ(pool_inspect(p).page_count, 0);
  pool_destroy(p);
}

// Records each run written: "first+count".
std::vector<std::string>* run_log;
int runs_before_failure = -1;  // 0: the next run raises
// A run that raises is neither logged nor stored. With the counter at 1, the first run passes and
// lowers it to 0, and the second raises. A negative counter lets runs through without counting.
void run_cb(void* ctx, uint8_t* const* buffers, uint32_t first, uint32_t count) {
  if (runs_before_failure == 0) raise_code(28);
  if (runs_before_failure > 0) --runs_before_failure;
  auto* f = static_cast<fake_file*>(ctx);
  run_log->push_back(std::to_string(first) + "+" + std::to_string(count));
  for (uint32_t i = 0; i < count; ++i) f->contents[first + i] = buffers[i][0];
}

// The dirty pages form 2..5 and 7..12, and a run holds at most 4. The first flush writes 2+4 and
// fails on 7+4, so 2..5 are clean and 7..12 still dirty. The second flush writes 7+4 and 11+2.
TEST_F(PagePool, FlushInOrderWritesRunsOfConsecutiveDirtyPages) {
  std::vector<std::string> runs;
  run_log = &runs;
  page_pool* p = pool_create(8, 8 * 64, 2);
  pool_client* ca = pool_register(p, &a, read_cb, write_cb);
  pool_client* cb = pool_register(p, &b, read_cb, write_cb);
  for (uint32_t n : {9u, 3u, 4u, 2u, 5u, 7u, 8u, 12u, 10u, 11u})
    page_fetch_for_write(ca, n)[0] = uint8_t('a' + n);
  page_fetch(ca, 6);                       // clean: splits the run 2..5 from 7..12
  page_fetch_for_write(cb, 6)[0] = 'B';    // another client's page: not written
  runs_before_failure = 1;                 // the second run fails
  EXPECT_EQ(code_of([&] { pool_flush_in_order(ca, run_cb, 4); }), 28);
  runs_before_failure = -1;
  pool_flush_in_order(ca, run_cb, 4);      // only what the failure left dirty
  EXPECT_EQ(runs, (std::vector<std::string>{"2+4", "7+4", "11+2"}));
  EXPECT_EQ(a.contents[12], 'a' + 12);
  log.clear();
  // No log entry here means the pages are still cached, and none from the release after it means
  // they are clean.
  for (uint32_t n = 2; n <= 12; ++n) page_fetch(ca, n);  // still cached, now clean
  pool_release(ca);
  EXPECT_EQ(log, std::vector<std::string>{});
  pool_release(cb);
  EXPECT_EQ(log, std::vector<std::string>{"wb6"});
  pool_destroy(p);
}

// A pool large enough to place its pages in slabs of their own: every page
// is a counted block, a failing allocation leaves the pool as it was, pages
// keep their bytes through reuse, and everything is given back.
TEST_F(PagePool, LargePoolPagesAreCountedBlocks) {
  mem_usage before = memory_usage(TAG_POOL);
  page_pool* p = pool_create(512, 16384 * 512, 2);  // 16384 pages
  pool_client* c = pool_register(p, &a, read_cb, write_cb);
  for (uint32_t n = 0; n < 9000; ++n) page_fetch_for_write(c, n)[0] = uint8_t(n * 7);
  // The pool, its client, the pages, the hash buckets and the array of pages.
  EXPECT_EQ(memory_usage(TAG_POOL).blocks, before.blocks + 2 + 9000 + 2);
  // The pool holds 9000 of 16384 pages, so the next miss needs a new page instead of reusing one,
  // and the failure must reach the caller.
  mem_fail_after(0);
  EXPECT_EQ(code_of([&] { page_fetch(c, 9000); }), ERR_NO_MEMORY);
  mem_fail_after(-1);
  EXPECT_EQ(pool_inspect(p).page_count, 9000);
  // The first 7384 of these fetches fill the pool to 16384 pages. The remaining 3616 reuse the
  // least recently used ones, writing pages 0 to 3615 back.
  for (uint32_t n = 9000; n < 20000; ++n) page_fetch_for_write(c, n)[0] = uint8_t(n * 7);
  EXPECT_EQ(pool_inspect(p).page_count, 16384);
  // Covers both sources: page 0 was evicted and comes back from the file, while page 19982 is
  // still in memory. The byte wraps at 256, so page 97 holds 679 - 512 = 167.
  for (uint32_t n = 0; n < 20000; n += 97) EXPECT_EQ(page_fetch(c, n)[0], uint8_t(n * 7)) << n;
  pool_destroy(p);
  EXPECT_EQ(memory_usage(TAG_POOL).blocks, before.blocks);
  EXPECT_EQ(memory_usage(TAG_POOL).bytes, before.bytes);
  for (uint32_t n = 0; n < 20000; n += 97) EXPECT_EQ(a.contents[n], uint8_t(n * 7)) << n;
}

// Page a1 is dirty and is written once, while the clean b1 is dropped without a write. Both are
// then read again, which shows that no page survived the resize.
TEST_F(PagePool, ResizeWritesBackAndDropsEveryPage) {
  page_pool* p = pool_create(8, 64, 2);
  pool_client* ca = pool_register(p, &a, read_cb, write_cb);
  pool_client* cb = pool_register(p, &b, read_cb, write_cb);
  page_fetch_for_write(ca, 1)[0] = 'q';
  page_fetch(cb, 1);
  pool_resize(p, 16);
  EXPECT_EQ(pool_inspect(p).capacity, 2);
  EXPECT_EQ(pool_inspect(p).page_count, 0);
  page_fetch(ca, 1);
  page_fetch(cb, 1);
  EXPECT_EQ(log, (std::vector<std::string>{"ra1", "rb1", "wa1", "ra1", "rb1"}));
  pool_destroy(p);
}

TEST_F(PagePool, DetachedPagesStayUntilLastAndBelowCapacityAllocates) {
  page_pool* p = pool_create(8, 24, 2);  // capacity 3
  pool_client* ca = pool_register(p, &a, read_cb, write_cb);
  pool_client* cb = pool_register(p, &b, read_cb, write_cb);
  page_fetch(ca, 1);
  // The page stays in the pool at its place in the order of use, but without an owner, so it still
  // counts towards page_count.
  pool_release(ca);  // its page holds nothing now
  page_fetch(cb, 1);
  page_fetch(cb, 2);
  EXPECT_EQ(pool_inspect(p).page_count, 3);  // below capacity: new pages, not the empty one
  page_fetch(cb, 3);  // full: the last page (the empty one) is reused
  EXPECT_EQ(pool_inspect(p).page_count, 3);
  // Hits on b1 and b2 show that page 3 took the ownerless buffer and not one of theirs.
  page_fetch(cb, 1);
  page_fetch(cb, 2);
  EXPECT_EQ(log, (std::vector<std::string>{"ra1", "rb1", "rb2", "rb3"}));
  pool_destroy(p);
}

TEST_F(PagePool, FailedReadLeavesNoStalePage) {
  page_pool* p = pool_create(8, 16, 2);
  // Static because a member function of a local struct cannot use the automatic variables of the
  // enclosing function.
  static bool fail_reads;
  struct failing {
    static void read(void* ctx, uint8_t* buf, uint32_t page) {
      if (fail_reads) raise_code(ERR_EOF);
      read_cb(ctx, buf, page);
    }
  };
  fail_reads = true;
  pool_client* c = pool_register(p, &a, failing::read, write_cb);
  EXPECT_THROW(page_fetch(c, 1), db_error);
  fail_reads = false;
  // Must read again. If the failed fetch had left the buffer filed under page 1, this would be a
  // hit on bytes that were never read, and the log would be empty.
  page_fetch(c, 1);
  EXPECT_EQ(log, (std::vector<std::string>{"ra1"}));
  pool_destroy(p);
}

// ---- The pool against the list it replaced.
//
// list_model is the pool as it was before it had an index: one singly linked
// list walked from the front on every fetch, flush and detach. Random
// operations run on both with the same faults injected; after each one the
// callbacks made (in order, with the bytes written), the error raised, the
// list order with owners and dirty flags, and the evicted flags must agree.

namespace list_model {

struct client;

// The list order is the order of use, with the latest first. A page with a null owner holds
// nothing; its page_no is a leftover and means nothing.
struct page {
  page* next;
  client* owner;
  uint32_t page_no;
  uint8_t dirty;
  std::vector<uint8_t> data;
};

struct pool {
  int16_t capacity, page_count, min_pages;
  page* pages;
  uint16_t page_size;
  client* clients;
  bool fail_next_alloc;  // the next allocation raises 0x1008
};

struct client {
  pool* owner_pool;
  client* next;
  void* context;
  page_callback read_page, write_page;
  // Set when one of the client's pages is reused, and by flush and detach even if the client has
  // no page. The test's "take evicted" step resets it.
  uint8_t evicted;
};

// The cap at 0x7FFF comes before the narrowing to int16_t, which could otherwise turn a large
// count negative. The minimum is applied last: page size 8 with budget 24 gives 3, and budget 8
// with minimum 2 gives 2. A page size of 0 counts as no pages, which avoids a division by zero.
int16_t capacity_for(uint16_t page_size, uint32_t budget, int16_t min_pages) {
  uint32_t pages = page_size ? budget / page_size : 0;
  if (pages > 0x7FFF) pages = 0x7FFF;
  int16_t capacity = int16_t(pages);
  return capacity < min_pages ? min_pages : capacity;
}

// Called before each allocation that can fail, ahead of any change to the lists. The flag is
// cleared first because raising leaves the function.
void take_allocation(pool* p) {
  if (p->fail_next_alloc) {
    p->fail_next_alloc = false;
    raise_code(ERR_NO_MEMORY);
  }
}

pool* create(uint16_t page_size, uint32_t budget, int16_t min_pages) {
  return new pool{capacity_for(page_size, budget, min_pages), 0, min_pages, nullptr, page_size,
                  nullptr, false};
}

// New clients go to the head of the list, so resize and destroy handle the latest one first. That
// fixes the order of write-backs across clients.
client* enroll(pool* p, void* context, page_callback read_page, page_callback write_page) {
  take_allocation(p);
  auto* c = new client{p, p->clients, context, read_page, write_page, 0};
  p->clients = c;
  return c;
}

// A null prev means the page is already first. For the list 3 2 1 with page 1 and prev 2, page 2
// becomes the end and the list is 1 3 2.
void move_to_front(pool* p, page* pg, page* prev) {
  if (!prev) return;
  prev->next = pg->next;
  pg->next = p->pages;
  p->pages = pg;
}

// A hit moves the page to the front. A miss reuses the last page once page_count has reached
// capacity, and otherwise adds a new one. An empty list always adds, so capacity 0 still gets one
// page and then keeps reusing it.
uint8_t* fetch(client* c, uint32_t page_no) {
  pool* p = c->owner_pool;
  page* prev = nullptr;
  page* last_prev = nullptr;
  for (page* pg = p->pages; pg; prev = pg, pg = pg->next) {
    if (pg->owner == c && pg->page_no == page_no) {
      move_to_front(p, pg, prev);
      return pg->data.data();
    }
    // Remembers the page before the last, since prev itself ends on the last page. With a single
    // page it stays null, and move_to_front then does nothing.
    if (!pg->next) last_prev = prev;
  }
  page* pg = nullptr;
  page* last = prev;
  if (last && p->page_count >= p->capacity) {
    pg = last;
    if (pg->owner) {
      // Set before the write, so it stays set if the write raises. Owner, dirty flag and position
      // change only after the write succeeds, which leaves the old page usable.
      pg->owner->evicted = 1;
      if (pg->dirty) pg->owner->write_page(pg->owner->context, pg->data.data(), pg->page_no);
    }
    move_to_front(p, pg, last_prev);
  } else {
    take_allocation(p);
    pg = new page{p->pages, nullptr, 0, 0, std::vector<uint8_t>(p->page_size)};
    p->pages = pg;
    p->page_count++;
  }
  pg->owner = c;
  pg->page_no = page_no;
  pg->dirty = 0;
  try {
    c->read_page(c->context, pg->data.data(), page_no);
  } catch (...) {
    // The page stays at the front and still counts, but without an owner no later lookup can match
    // its unread bytes.
    pg->owner = nullptr;
    throw;
  }
  return pg->data.data();
}

uint8_t* fetch_for_write(client* c, uint32_t page_no) {
  uint8_t* data = fetch(c, page_no);
  // Relies on fetch leaving the page it returns at the front, on a hit as well as on a miss.
  c->owner_pool->pages->dirty = 1;
  return data;
}

void flush(client* c) {
  c->evicted = 1;
  for (page* pg = c->owner_pool->pages; pg; pg = pg->next) {
    if (pg->owner == c && pg->dirty) {
      c->write_page(c->context, pg->data.data(), pg->page_no);
      // Cleared after the write, page by page. If a write raises, that page and the dirty ones
      // behind it stay dirty for the next flush.
      pg->dirty = 0;
    }
  }
}

// Gives pages up one at a time in order of use. When a write raises, the pages before it have lost
// their owner, while it and the ones after it keep theirs.
void detach(client* c) {
  c->evicted = 1;
  for (page* pg = c->owner_pool->pages; pg; pg = pg->next) {
    if (pg->owner != c) continue;
    if (pg->dirty) {
      c->write_page(c->context, pg->data.data(), pg->page_no);
      pg->dirty = 0;
    }
    pg->owner = nullptr;
  }
}

void release(client* c) {
  // If this raises, the client remains listed and allocated, so the caller can still use it and
  // release it later.
  detach(c);
  pool* p = c->owner_pool;
  for (client** link = &p->clients; *link; link = &(*link)->next) {
    if (*link == c) {
      *link = c->next;
      break;
    }
  }
  delete c;
}

// Frees without writing, so dirty bytes are lost. resize and destroy therefore detach the clients
// first.
void free_pages(pool* p) {
  while (page* pg = p->pages) {
    p->pages = pg->next;
    delete pg;
  }
  p->page_count = 0;
}

void resize(pool* p, uint32_t budget) {
  // Capacity and pages change only once every client is detached. A failed write leaves the old
  // capacity, with some pages already ownerless.
  for (client* c = p->clients; c; c = c->next) detach(c);
  free_pages(p);
  p->capacity = capacity_for(p->page_size, budget, p->min_pages);
}

void destroy(pool* p) {
  while (p->clients) release(p->clients);
  free_pages(p);
  delete p;
}

}  // namespace list_model

constexpr uint16_t MODEL_PAGE_SIZE = 8;
constexpr int MODEL_SLOTS = 3;

// One side's files and the callbacks it saw, with its injected faults.
struct model_env {
  std::map<std::pair<int, uint32_t>, uint8_t> files;  // (slot, page) -> fill byte
  std::vector<std::string> log;
  long writes_before_failure = -1;  // 0: the next write raises
  bool fail_next_read = false;
};

// The context passed to the callbacks. Log entries name the slot and not a pointer, so the two
// sides can produce equal text.
struct model_file {
  model_env* env;
  int slot;
};

void env_read(void* ctx, uint8_t* buf, uint32_t page) {
  auto* f = static_cast<model_file*>(ctx);
  std::string what = std::to_string(f->slot) + ":" + std::to_string(page);
  if (f->env->fail_next_read) {
    f->env->fail_next_read = false;
    f->env->log.push_back("r!" + what);
    raise_code(ERR_EOF);
  }
  f->env->log.push_back("r" + what);
  // Fills the whole page from the one stored byte. A cached page written with 7 holds 7 0 0 ...,
  // but after a write-back and a new read it holds 7 7 7 ..., so comparing all bytes also shows a
  // page that was wrongly kept or read again.
  std::memset(buf, f->env->files[{f->slot, page}], MODEL_PAGE_SIZE);
}

void env_write(void* ctx, uint8_t* buf, uint32_t page) {
  auto* f = static_cast<model_file*>(ctx);
  std::string what = std::to_string(f->slot) + ":" + std::to_string(page);
  // The fault fires once and disarms itself. A counter of 2 lets two writes pass and fails the
  // third; the "w!" entry shows which page that was.
  if (f->env->writes_before_failure == 0) {
    f->env->writes_before_failure = -1;
    f->env->log.push_back("w!" + what);
    raise_code(28);
  }
  if (f->env->writes_before_failure > 0) --f->env->writes_before_failure;
  f->env->log.push_back("w" + what + "=" + std::to_string(buf[0]));
  f->env->files[{f->slot, page}] = buf[0];
}

struct page_state {
  int owner;  // slot, -1 for a page that holds nothing
  uint32_t page_no;
  int dirty;
  int first_byte;
  bool operator==(const page_state&) const = default;
};

struct PoolAgainstListModel : ::testing::TestWithParam<int16_t> {
  model_env real_env, model_env_;
  model_file real_files[MODEL_SLOTS], model_files[MODEL_SLOTS];
  page_pool* pool = nullptr;
  list_model::pool* model = nullptr;
  pool_client* real[MODEL_SLOTS] = {};
  list_model::client* listed[MODEL_SLOTS] = {};

  // The null check matters because released slots are null too, and a null owner would otherwise
  // match one of them.
  int slot_of(const pool_client* c) const {
    for (int s = 0; s < MODEL_SLOTS; ++s)
      if (c && real[s] == c) return s;
    return -1;
  }
  int slot_of(const list_model::client* c) const {
    for (int s = 0; s < MODEL_SLOTS; ++s)
      if (c && listed[s] == c) return s;
    return -1;
  }

  void TearDown() override {
    // Only after a failed step: nothing is written back.
    if (pool) pool_discard(pool);
    // Frees the model by hand, because destroy would call the write callbacks.
    if (model) {
      while (list_model::client* c = model->clients) {
        model->clients = c->next;
        delete c;
      }
      list_model::free_pages(model);
      delete model;
    }
    // An assertion can leave the test body while allocations are still set to fail.
    mem_fail_after(-1);
    EXPECT_EQ(memory_usage(TAG_POOL).blocks, 0);
  }

  std::vector<page_state> real_pages() const {
    std::vector<page_state> v;
    for (const pool_page_view& p : pool_inspect(pool).by_use) {
      if (p.owner)
        v.push_back({slot_of(p.owner), p.page_no, p.dirty, p.data[0]});
      else
        v.push_back({-1, 0, p.dirty, 0});
    }
    return v;
  }
  std::vector<page_state> model_pages() const {
    std::vector<page_state> v;
    for (list_model::page* p = model->pages; p; p = p->next) {
      if (p->owner)
        v.push_back({slot_of(p->owner), p->page_no, p->dirty, p->data[0]});
      else
        v.push_back({-1, 0, p->dirty, 0});
    }
    return v;
  }

  // What the pool keeps beside its order agrees with it: stamps are unique,
  // the hash table finds every owned page, and the use queue (once made)
  // holds each page's stamp once, oldest first.
  void check_links() const {
    pool_view v = pool_inspect(pool);
    const std::vector<pool_page_view>& by_use = v.by_use;
    ASSERT_EQ(int(by_use.size()), v.page_count);
    for (size_t i = 1; i < by_use.size(); ++i) ASSERT_GT(by_use[i - 1].stamp, by_use[i].stamp);
    ASSERT_GE(v.bucket_count, uint32_t(v.page_count));
    for (const pool_page_view& p : v.indexed) ASSERT_NE(p.owner, nullptr);
    // Together with the check above, equal counts mean that no owned page is missing from the
    // table, provided none is listed twice.
    ASSERT_EQ(v.indexed.size(),
              size_t(std::count_if(by_use.begin(), by_use.end(),
                                   [](const pool_page_view& p) { return p.owner != nullptr; })));
    if (!v.has_use_queue) return;
    // Compares buffer addresses, since ownerless pages could not be told apart by owner and
    // number.
    auto data_of = [](const std::vector<pool_page_view>& pages) {
      std::vector<const uint8_t*> d;
      for (const pool_page_view& p : pages) d.push_back(p.data);
      return d;
    };
    ASSERT_EQ(data_of(v.queued), data_of(by_use));
  }

  size_t log_checked = 0;  // entries of the logs already compared

  void compare(const std::string& step) {
    // Equal lengths come first, so the loop can index both logs safely up to the same end.
    ASSERT_EQ(real_env.log.size(), model_env_.log.size()) << step;
    for (; log_checked < real_env.log.size(); ++log_checked)
      ASSERT_EQ(real_env.log[log_checked], model_env_.log[log_checked]) << step;
    ASSERT_EQ(real_pages(), model_pages()) << step;
    pool_view v = pool_inspect(pool);
    ASSERT_EQ(v.capacity, model->capacity) << step;
    ASSERT_EQ(v.page_count, model->page_count) << step;
    for (int s = 0; s < MODEL_SLOTS; ++s) {
      ASSERT_EQ(real[s] == nullptr, listed[s] == nullptr) << step;
      if (real[s]) {
        auto c = std::find_if(v.clients.begin(), v.clients.end(),
                              [&](const pool_client_view& cv) { return cv.client == real[s]; });
        ASSERT_NE(c, v.clients.end()) << step << " slot " << s;
        ASSERT_EQ(c->evicted, listed[s]->evicted) << step << " slot " << s;
      }
    }
    check_links();
  }
};

TEST_P(PoolAgainstListModel, RandomOperationsWithFaults) {
  const int16_t capacity = GetParam();
  // The range is per slot. Capacity 300 gives 450 pages for each of three slots, so the pool
  // cannot hold them all and misses keep forcing reuse.
  const uint32_t page_range = capacity < 16 ? 6 : uint32_t(capacity) * 3 / 2;
  // With 8-byte pages and no minimum these give capacities 0, 1, 2, 3 and 16, and the last
  // restores the starting one.
  const uint32_t budgets[] = {0, 8, 16, 24, 128, uint32_t(capacity) * MODEL_PAGE_SIZE};
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    real_env = {};
    model_env_ = {};
    log_checked = 0;
    for (int s = 0; s < MODEL_SLOTS; ++s) {
      real_files[s] = {&real_env, s};
      model_files[s] = {&model_env_, s};
    }
    pool = pool_create(MODEL_PAGE_SIZE, uint32_t(capacity) * MODEL_PAGE_SIZE, 0);
    model = list_model::create(MODEL_PAGE_SIZE, uint32_t(capacity) * MODEL_PAGE_SIZE, 0);
    for (int s = 0; s < MODEL_SLOTS; ++s) {
      real[s] = pool_register(pool, &real_files[s], env_read, env_write);
      listed[s] = list_model::enroll(model, &model_files[s], env_read, env_write);
    }
    for (int step = 0; step < 4000; ++step) {
      // Faults armed alike on both sides, disarmed after the step.
      uint32_t fault = pick(100);
      if (fault < 12) real_env.writes_before_failure = model_env_.writes_before_failure = long(pick(3));
      else if (fault < 16) real_env.fail_next_read = model_env_.fail_next_read = true;
      else if (fault < 20) {
        // On the real side allocations keep failing until the end of the step, while the model's
        // flag fails one. These match because a model operation makes at most one allocation.
        mem_fail_after(0);
        model->fail_next_alloc = true;
      }
      int s = int(pick(MODEL_SLOTS));
      uint32_t page_no = pick(page_range);
      uint32_t op = pick(100);
      std::string what;
      error_code real_code = 0, model_code = 0;
      // A released slot is registered again when next picked, whatever operation was drawn.
      if (!real[s]) {
        what = "register";
        real_code = code_of([&] { real[s] = pool_register(pool, &real_files[s], env_read, env_write); });
        model_code = code_of([&] {
          listed[s] = list_model::enroll(model, &model_files[s], env_read, env_write);
        });
      } else if (op < 70) {
        bool for_write = op >= 40;
        // Ranges from 1 to 250, so a written page differs from one never written, which reads as
        // 0.
        uint8_t value = uint8_t(1 + pick(250));
        what = (for_write ? "write " : "fetch ") + std::to_string(s) + ":" + std::to_string(page_no);
        uint8_t *r = nullptr, *m = nullptr;
        real_code = code_of([&] {
          r = for_write ? page_fetch_for_write(real[s], page_no) : page_fetch(real[s], page_no);
        });
        model_code = code_of([&] {
          m = for_write ? list_model::fetch_for_write(listed[s], page_no)
                        : list_model::fetch(listed[s], page_no);
        });
        if (r && m) {
          ASSERT_EQ(0, std::memcmp(r, m, MODEL_PAGE_SIZE)) << what;
          // Written after the comparison and to both buffers, so each side later writes back the
          // same byte.
          if (for_write) r[0] = m[0] = value;
        }
      } else if (op < 78) {
        what = "flush " + std::to_string(s);
        real_code = code_of([&] { pool_flush(real[s]); });
        model_code = code_of([&] { list_model::flush(listed[s]); });
      } else if (op < 84) {
        what = "detach " + std::to_string(s);
        real_code = code_of([&] { pool_detach(real[s]); });
        model_code = code_of([&] { list_model::detach(listed[s]); });
      } else if (op < 90) {
        what = "release " + std::to_string(s);
        real_code = code_of([&] { pool_release(real[s]); });
        model_code = code_of([&] { list_model::release(listed[s]); });
        // A release that raised keeps its client, so the slot is emptied only on success.
        if (real_code == 0) real[s] = nullptr;
        if (model_code == 0) listed[s] = nullptr;
      } else if (op < 93) {
        uint32_t budget = budgets[pick(std::size(budgets))];
        what = "resize " + std::to_string(budget);
        real_code = code_of([&] { pool_resize(pool, budget); });
        model_code = code_of([&] { list_model::resize(model, budget); });
      } else {
        what = "take evicted " + std::to_string(s);
        ASSERT_EQ(pool_take_evicted(real[s]), [&] {
          uint8_t f = listed[s]->evicted;
          listed[s]->evicted = 0;
          return f;
        }()) << what;
      }
      // A fault may go unused, such as a write fault in a step that writes nothing, and must not
      // carry over into a later one.
      mem_fail_after(-1);
      model->fail_next_alloc = false;
      real_env.writes_before_failure = model_env_.writes_before_failure = -1;
      real_env.fail_next_read = model_env_.fail_next_read = false;
      std::string at = "step " + std::to_string(step) + " " + what;
      ASSERT_EQ(real_code, model_code) << at;
      compare(at);
      // A failed assertion inside compare returns from compare alone, so the loop has to check for
      // it and stop.
      if (::testing::Test::HasFatalFailure()) return;
    }
    pool_destroy(pool);
    list_model::destroy(model);
    // Cleared so that TearDown does not free them a second time. The logs and files compared next
    // include the write-backs made by destroying both sides.
    pool = nullptr;
    model = nullptr;
    EXPECT_EQ(real_env.log, model_env_.log);
    EXPECT_EQ(real_env.files, model_env_.files);
  }
}

INSTANTIATE_TEST_SUITE_P(Capacities, PoolAgainstListModel,
                         ::testing::Values(int16_t(0), int16_t(1), int16_t(2), int16_t(3),
                                           int16_t(16), int16_t(300)));

}  // namespace
