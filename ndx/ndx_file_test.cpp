// Index files: creation, the shared pool, release, read-only views.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "dbcore/bytes.h"
#include "dbcore/error.h"
#include "dbcore/memory.h"
#include "dbcore/page_pool.h"
#include "dbcore/platform.h"
#include "ndx/ndx.h"
#include "ndx/ndx_handle.h"
#include "ndx/ndx_search.h"
#include "ndx/ndx_test_util.h"
#include "ndx/ndx_view.h"
#include "testsupport/raised.h"

using namespace ndxtest;
using testsupport::read_file;
using testsupport::temp_dir;
using testsupport::write_file;

// A failed comparison prints the key length. The group length is the key length plus 8, made even,
// and 504 divided by it, rounded down, gives the keys per block: length 20 gives 28 and 18.
TEST(NdxCreate, WritesHeaderAndEmptyRootLeaf) {
  struct sizing {
    int16_t key_len;
    uint8_t numeric;
    uint16_t group_len, keys_per_page, numeric_flag;
  };
  // Lengths 1 and 2 share group length 10 because 9 is rounded up. The last case passes 7 as the
  // numeric flag and expects 1 in the file, since any nonzero flag is stored as 1.
  const sizing cases[] = {{1, 0, 10, 50, 0},  {2, 0, 10, 50, 0},  {8, 1, 16, 31, 1},
                          {10, 0, 18, 28, 0}, {20, 0, 28, 18, 0}, {100, 0, 108, 4, 0},
                          {8, 7, 16, 31, 1}};
  temp_dir dir;
  for (const sizing& c : cases) {
    // The position in the array gives each case its own name, as ndx_create refuses one that
    // exists.
    std::string path = dir.file("x" + std::to_string(&c - cases) + ".ndx");
    ndx_create(path.c_str(), "NAME+CODE", c.numeric, c.key_len);
    bytes f = read_file(path);
    ASSERT_EQ(f.size(), 1024u) << c.key_len;
    // Comparing the whole file also proves that the reserved bytes, the space after the expression
    // and all of block 1 are zero; a zeroed block 1 is an empty leaf.
    bytes want(1024, 0);
    put_u32(&want[0], 1);
    put_u32(&want[4], 2);
    put_u16(&want[12], uint16_t(c.key_len));
    put_u16(&want[14], c.keys_per_page);
    put_u16(&want[16], c.numeric_flag);
    put_u16(&want[18], c.group_len);
    std::memcpy(&want[24], "NAME+CODE", 9);
    EXPECT_EQ(f, want) << c.key_len;
  }
}

TEST(NdxCreate, ExpressionFillsBlockZeroToItsLastByte) {
  temp_dir dir;
  std::string path = dir.file("x.ndx");
  // The expression starts at byte 24, so 487 characters end at byte 510 and the terminator takes
  // byte 511, the last of block 0. One more character would push the zero out of the block.
  std::string expr(487, 'A');
  ndx_create(path.c_str(), expr.c_str(), 0, 10);
  bytes f = read_file(path);
  EXPECT_EQ(f[510], 'A');
  EXPECT_EQ(f[511], 0);
  EXPECT_EQ(f.size(), 1024u);
}

TEST(NdxCreate, RefusalsComeInOrderAndCreateNothing) {
  temp_dir dir;
  std::string path = dir.file("x.ndx");
  std::string long_expr(488, 'A');
  struct refusal {
    const char* expr;
    int16_t key_len;
    error_code code;
  };
  // The second case breaks both rules and must report the expression, which pins the order of the
  // checks.
  const refusal cases[] = {{long_expr.c_str(), 10, ERR_NDX_EXPR_TOO_LONG},
                           {long_expr.c_str(), 0, ERR_NDX_EXPR_TOO_LONG},
                           {"A", 0, ERR_NDX_KEY_LENGTH},
                           {"A", 101, ERR_NDX_KEY_LENGTH},
                           {"A", -5, ERR_NDX_KEY_LENGTH}};
  for (const refusal& r : cases) {
    db_error e = raised([&] { ndx_create(path.c_str(), r.expr, 0, r.key_len); });
    EXPECT_EQ(e.code(), r.code) << r.key_len;
    EXPECT_STREQ(e.message(), path.substr(0, MESSAGE_MAX).c_str());
    EXPECT_FALSE(testsupport::file_exists(path));
  }
  // Here both arguments are valid, so the failure comes from the system and carries its own error
  // number.
  db_error e = raised([&] { ndx_create(dir.file("no/such/dir.ndx").c_str(), "A", 0, 1); });
  EXPECT_EQ(e.code(), ENOENT);
  EXPECT_EQ(plat_open_count(), 0);
}

TEST(NdxCreate, NeverTakesOverAnExistingName) {
  temp_dir dir;
  std::string file = dir.file("x.ndx"), link = dir.file("l.ndx"), target = dir.file("t.ndx");
  write_file(file, bytes(5000, 0xEE));
  std::error_code linked;
  // Creation that followed the link would make the target, so the link's target is checked as well
  // as the existing file.
  std::filesystem::create_symlink(target, link, linked);  // dangling
  if (linked) GTEST_SKIP() << "no symbolic links here (on Windows they need a privilege)";
  for (const std::string& path : {file, link}) {
    db_error e = raised([&] { ndx_create(path.c_str(), "A", 1, 8); });
    EXPECT_EQ(e.code(), EEXIST) << path;
    EXPECT_STREQ(e.message(), path.substr(0, MESSAGE_MAX).c_str());
  }
  EXPECT_EQ(read_file(file), bytes(5000, 0xEE));
  EXPECT_FALSE(testsupport::file_exists(target));
  EXPECT_EQ(plat_open_count(), 0);
}

TEST(NdxCreate, FailedWriteClosesTheFile) {
  temp_dir dir;
  std::string path = dir.file("x.ndx");
  // With 0 the header write fails; with 1 the header is written and the root's write fails.
  for (long n : {0L, 1L}) {
    // A failed creation closes its file but leaves it on disk, and the next round would then stop
    // at the existing name instead of at the write.
    std::remove(path.c_str());
    plat_fail_after(plat_call::WRITE, n, 0);  // a full disk
    db_error e = raised([&] { ndx_create(path.c_str(), "A", 1, 8); });
    plat_fail_reset();
    EXPECT_EQ(e.code(), ENOSPC);
    EXPECT_EQ(plat_open_count(), 0);
  }
}

TEST(NdxOpen, SharedPoolFollowsTheBudget) {
  page_pool* pool = ndx_shared_pool();
  EXPECT_EQ(pool, ndx_shared_pool());
  EXPECT_EQ(pool_page_size(pool), 512);
  EXPECT_EQ(pool_inspect(pool).capacity, 16);
  // 600 bytes hold one 512-byte page, but the pool never goes below the two pages a split needs.
  ndx_set_pool_budget(600);
  EXPECT_EQ(pool_inspect(pool).capacity, 2);
  ndx_set_pool_budget(8192);
  EXPECT_EQ(pool_inspect(pool).capacity, 16);
  // Freed at the end of a run: nothing of the pool stays allocated.
  ndx_pool_free();
  EXPECT_EQ(memory_usage(TAG_POOL).blocks, 0);
  // The budget outlives the pool, so the next request makes a new one with 8192 / 512 = 16 pages.
  EXPECT_EQ(pool_inspect(ndx_shared_pool()).capacity, 16);
}

TEST(NdxRelease, HeaderIsWrittenBackOnlyWhenItChanged) {
  temp_dir dir;
  std::string path = dir.file("x.ndx");
  // A leaf holds 504 / 16 = 31 keys of 8 bytes. The 32nd splits it: blocks 2 and 3 are taken, the
  // root becomes 3 and the next free block 4, which makes the header dirty.
  for (int keys : {31, 32}) {
    bare_table t;
    index_handle* index = open_fresh(t, path, 1, 8);
    for (int i = 1; i <= keys; ++i) put_entry(index, number_key(i), uint32_t(i));
    // Another writer's bytes in block 0 survive a release that does not
    // write it; one that does writes bytes 0 to 23 from its copy and the
    // expression as it was read.
    testsupport::patch_file(path, 8, {0xAB, 0xAB});
    testsupport::patch_file(path, 24, {'Z'});
    release_slot(t, 1);
    bytes f = read_file(path);
    if (keys == 31) {
      EXPECT_EQ(f[24], 'Z');
      EXPECT_EQ(f[8], 0xAB);
      EXPECT_EQ(get_u32(&f[0]), 1u);
      EXPECT_EQ(get_u32(&f[4]), 2u);
    } else {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[24])), "KEY");
      EXPECT_EQ(f[8], 0);
      EXPECT_EQ(get_u32(&f[0]), 3u);
      EXPECT_EQ(get_u32(&f[4]), 4u);
    }
  }
}

TEST(NdxRelease, FailedWriteBackStillReleasesEverything) {
  temp_dir dir;
  std::string path = dir.file("x.ndx");
  resources before = snapshot();
  // Every write the close makes fails in turn, for good and alone, until the
  // close makes fewer: a failure is reported, and everything is released
  // either way.
  for (fault_mode mode : {fault_mode::persistent, fault_mode::one_shot}) {
    long failed = 0;
    for (long n = 0;; ++n) {
      bare_table t;
      index_handle* index = open_fresh(t, path, 1, 8);
      // 401 is prime and does not divide 7919, so the 400 keys are distinct and run from 1 to 400
      // in scattered order (300, 199, 98, ...). At 31 keys a leaf they need at least 13 leaves,
      // which gives the release many blocks to write.
      for (int i = 1; i <= 400; ++i) put_entry(index, number_key(i * 7919 % 401), uint32_t(i));
      plat_fail_after(plat_call::WRITE, n, 0, mode);
      error_code code = code_of([&] { release_slot(t, 1); });
      // Read before the reset; it tells a round whose write failed from the one that ran out of
      // writes and ends the loop.
      bool fired = plat_fault_fired(plat_call::WRITE);
      plat_fail_reset();
      EXPECT_EQ(t.table.index_slots[1], nullptr);
      EXPECT_EQ(snapshot(), before) << n;
      // In one-shot mode the later writes succeed, yet the first failure must still be reported.
      EXPECT_EQ(code, fired ? ENOSPC : 0) << n;
      if (!fired) break;
      ++failed;
    }
    // Without this, a release that wrote nothing would pass having tested no failure.
    EXPECT_GE(failed, 1);
  }
}

// A view made from a file's header and bytes is read as the file opened by
// its name is: its keys compare alike, whole or as prefixes, and its key
// expression comes from block 0 through the reader.
TEST(NdxView, ReadsAsTheOpenedFileDoes) {
  struct kind {
    uint8_t numeric;
    int16_t key_len;
    std::string less, more;  // less < more; less is a prefix of more for text
  };
  const kind kinds[] = {
      {0, 6, text_key("AB", 6), text_key("ABC", 6)},
      {0, 100, text_key("", 100), text_key("z", 100)},
      {1, 8, number_key(-2), number_key(1.5)},
  };
  temp_dir dir;
  resources before = snapshot();
  for (const kind& k : kinds) {
    std::string path = dir.file("v.ndx");
    std::remove(path.c_str());
    ndx_create(path.c_str(), "UPPER(NAME)", k.numeric, k.key_len);
    bytes file = read_file(path);
    ndx_header header;
    ndx_header_decode(&header, file.data());
    auto reader = [](void* context, uint8_t* buffer, uint32_t block) {
      std::memcpy(buffer, static_cast<bytes*>(context)->data() + size_t(block) * NDX_BLOCK_SIZE,
                  NDX_BLOCK_SIZE);
    };
    index_handle* view = ndx_view_open(path.c_str(), header, &file, reader);
    index_handle* opened = ndx_open_file(path.c_str());
    EXPECT_STREQ(ndx_key_expr(view), "UPPER(NAME)");
    auto a = reinterpret_cast<const uint8_t*>(k.less.data());
    auto b = reinterpret_cast<const uint8_t*>(k.more.data());
    for (uint8_t exact : {uint8_t(0), uint8_t(1)}) {
      set_exact(exact);
      for (auto [x, y] : {std::pair{a, b}, std::pair{b, a}, std::pair{a, a}})
        EXPECT_EQ(ndx_compare(view, x, y), ndx_compare(opened, x, y))
            << int(k.numeric) << " " << k.key_len << " exact " << int(exact);
    }
    set_exact(0);
    ndx_release(opened);
    ndx_view_close(view);
  }
  EXPECT_EQ(snapshot(), before);
}
