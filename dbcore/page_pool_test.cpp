#include "dbcore/page_pool.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dbcore/error.h"
#include "dbcore/memory.h"

namespace {

// A file of pages in memory that logs every callback.
struct fake_file {
  std::string name;
  std::map<uint32_t, uint8_t> contents;  // first byte of each page
  std::vector<std::string>* log;
  bool fail_writes = false;
};

void read_cb(void* ctx, uint8_t* buf, uint32_t page) {
  auto* f = static_cast<fake_file*>(ctx);
  f->log->push_back("r" + f->name + std::to_string(page));
  buf[0] = f->contents[page];
}

void write_cb(void* ctx, uint8_t* buf, uint32_t page) {
  auto* f = static_cast<fake_file*>(ctx);
  if (f->fail_writes) raise_code(28);
  f->log->push_back("w" + f->name + std::to_string(page));
  f->contents[page] = buf[0];
}

struct PagePool : ::testing::Test {
  std::vector<std::string> log;
  fake_file a{"a", {}, &log}, b{"b", {}, &log};
  void TearDown() override { EXPECT_EQ(memory_usage(TAG_POOL).blocks, 0); }
};

TEST_F(PagePool, CapacityFromBudgetAndMinimum) {
  struct {
    uint16_t size;
    uint32_t budget;
    int16_t min;
    int16_t capacity;
  } cases[] = {{512, 8192, 2, 16}, {512, 512, 2, 2}, {512, 600, 2, 2}, {37, 0, 0, 0}};
  for (const auto& c : cases) {
    page_pool* p = pool_create(c.size, c.budget, c.min);
    EXPECT_EQ(p->capacity, c.capacity);
    pool_destroy(p);
  }
}

TEST_F(PagePool, ReusesLeastRecentlyUsed) {
  page_pool* p = pool_create(8, 16, 2);
  pool_client* c = pool_register(p, &a, read_cb, write_cb);
  page_fetch(c, 1);
  page_fetch(c, 2);
  page_fetch(c, 1);  // hit: nothing read
  page_fetch(c, 3);  // reuses the page of 2
  page_fetch(c, 1);  // still cached
  EXPECT_EQ(log, (std::vector<std::string>{"ra1", "ra2", "ra3"}));
  EXPECT_EQ(p->page_count, 2);
  EXPECT_EQ(pool_take_evicted(c), 1);
  EXPECT_EQ(pool_take_evicted(c), 0);
  pool_destroy(p);
}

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
  page_fetch(c, 6);  // reuse writes 5 back
  page_fetch_for_write(c, 6)[0] = 'y';
  EXPECT_EQ(p->page_count, 1);
  pool_release(c);   // writes 6
  pool_destroy(p);
  EXPECT_EQ(log, (std::vector<std::string>{"ra5", "wa5", "ra6", "wa6"}));
  EXPECT_EQ(a.contents[5], 'x');
  EXPECT_EQ(a.contents[6], 'y');
}

TEST_F(PagePool, FailedWriteBackLeavesPageWithOwnerDirtyInPlace) {
  page_pool* p = pool_create(8, 0, 0);
  pool_client* c = pool_register(p, &a, read_cb, write_cb);
  page_fetch_for_write(c, 1)[0] = 'z';
  a.fail_writes = true;
  EXPECT_THROW(page_fetch(c, 2), db_error);
  EXPECT_EQ(p->pages->owner, c);
  EXPECT_EQ(p->pages->page_no, 1u);
  EXPECT_EQ(p->pages->dirty, 1);
  a.fail_writes = false;
  pool_destroy(p);
  EXPECT_EQ(a.contents[1], 'z');
}

TEST_F(PagePool, ResizeWritesBackAndDropsEveryPage) {
  page_pool* p = pool_create(8, 64, 2);
  pool_client* ca = pool_register(p, &a, read_cb, write_cb);
  pool_client* cb = pool_register(p, &b, read_cb, write_cb);
  page_fetch_for_write(ca, 1)[0] = 'q';
  page_fetch(cb, 1);
  pool_resize(p, 16);
  EXPECT_EQ(p->capacity, 2);
  EXPECT_EQ(p->page_count, 0);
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
  pool_release(ca);  // its page holds nothing now
  page_fetch(cb, 1);
  page_fetch(cb, 2);
  EXPECT_EQ(p->page_count, 3);  // below capacity: new pages, not the empty one
  page_fetch(cb, 3);            // full: the last page (the empty one) is reused
  EXPECT_EQ(p->page_count, 3);
  page_fetch(cb, 1);
  page_fetch(cb, 2);
  EXPECT_EQ(log, (std::vector<std::string>{"ra1", "rb1", "rb2", "rb3"}));
  pool_destroy(p);
}

TEST_F(PagePool, FailedReadLeavesNoStalePage) {
  page_pool* p = pool_create(8, 16, 2);
  struct failing {
    static void read(void*, uint8_t*, uint32_t) { raise_code(0x1001); }
  };
  pool_client* c = pool_register(p, &a, failing::read, write_cb);
  EXPECT_THROW(page_fetch(c, 1), db_error);
  c->read_page = read_cb;
  page_fetch(c, 1);
  EXPECT_EQ(log, (std::vector<std::string>{"ra1"}));
  pool_destroy(p);
}

}  // namespace
