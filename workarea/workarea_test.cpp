// The work area: index files opened into a table's slots, the slots closed,
// and the hooks through which the table reaches them.
#include "workarea/workarea.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "dbcore/error.h"
#include "dbcore/memory.h"
#include "dbcore/platform.h"
#include "ndx/ndx.h"
#include "ndx/ndx_test_util.h"
#include "testsupport/raised.h"
#include "table/dbf.h"
#include "table/dbf_handle.h"
#include "table/dbt.h"

using namespace ndxtest;
using testsupport::read_file;
using testsupport::temp_dir;
using testsupport::write_file;

// One file is opened into all ten slots. Automatic choice takes 1 to 9 in order and then fails
// with 0x3006 although slot 0 is still free, because that slot is given only when asked for by
// number.
TEST(NdxOpen, AutomaticSlotsAreOneToNine) {
  temp_dir dir;
  bare_table t;
  resources before = snapshot();
  std::string path = dir.file("x.ndx");
  ndx_create(path.c_str(), "KEY", 1, 8);
  for (int16_t want = 1; want <= 9; ++want) EXPECT_EQ(ndx_open(&t.table, path.c_str(), -1), want);
  EXPECT_EQ(t.table.index_slots[0], nullptr);
  db_error e = raised([&] { ndx_open(&t.table, path.c_str(), -1); });
  EXPECT_EQ(e.code(), 0x3006);
  EXPECT_STREQ(e.message(), path.substr(0, MESSAGE_MAX).c_str());
  EXPECT_EQ(ndx_open(&t.table, path.c_str(), 0), 0);

  // A refused open must leave the index already in the slot untouched; ndx_open tests the slot
  // before it opens the file.
  index_handle* occupant = t.table.index_slots[4];
  EXPECT_EQ(raised([&] { ndx_open(&t.table, path.c_str(), 4); }).code(), 0x3007);
  EXPECT_EQ(t.table.index_slots[4], occupant);
  EXPECT_EQ(raised([&] { ndx_open(&t.table, path.c_str(), 10); }).code(), 0x300a);

  // Set away from 1 so that the check below shows ndx_close_all putting it back.
  t.table.controlling_slot = 5;
  ndx_close_all(&t.table);
  EXPECT_EQ(t.table.controlling_slot, 1);
  for (index_handle* slot : t.table.index_slots) EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(snapshot(), before);
}

// A newly opened index has no path on the current record. If the flag stayed set,
// ndx_sync_position would return at once and a relative move would step from a path that was never
// set. An index in another slot does not steer movement, so opening slot 2 leaves the flag alone.
TEST(NdxOpen, OpeningTheControllingSlotInvalidatesThePosition) {
  temp_dir dir;
  bare_table t;
  std::string path = dir.file("x.ndx");
  ndx_create(path.c_str(), "KEY", 1, 8);
  t.table.index_position_valid = 1;
  ndx_open(&t.table, path.c_str(), 2);
  EXPECT_EQ(t.table.index_position_valid, 1);
  ndx_open(&t.table, path.c_str(), 1);
  EXPECT_EQ(t.table.index_position_valid, 0);
  ndx_close_all(&t.table);
}

// Each way an open can fail is held to the same result: the error reaches the caller, the slot
// stays empty and the resource snapshot equals the one taken at the start.
TEST(NdxOpen, FailuresLeaveTheSlotEmptyAndNothingBehind) {
  temp_dir dir;
  bare_table t;
  resources before = snapshot();
  std::string missing = dir.file("missing.ndx");
  db_error e = raised([&] { ndx_open(&t.table, missing.c_str(), -1); });
  EXPECT_EQ(e.code(), ENOENT);
  EXPECT_STREQ(e.message(), missing.substr(0, MESSAGE_MAX).c_str());

  std::string empty = dir.file("empty.ndx");
  write_file(empty, {});
  EXPECT_EQ(raised([&] { ndx_open(&t.table, empty.c_str(), -1); }).code(), ERR_EOF);
  for (index_handle* slot : t.table.index_slots) EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(snapshot(), before);

  // Every allocation and transfer of an open failing in turn.
  std::string good = dir.file("good.ndx");
  ndx_create(good.c_str(), "KEY", 1, 8);
  // Each round lets the failure strike one allocation later. There is no upper bound: the loop
  // ends at the first open that succeeds, which must be one where no failure struck.
  for (long n = 0;; ++n) {
    mem_fail_after(n);
    bool opened = true;
    try {
      ndx_open(&t.table, good.c_str(), -1);
    } catch (const db_error& err) {
      opened = false;
      EXPECT_EQ(err.code(), ERR_NO_MEMORY);
    }
    bool fired = mem_fault_fired();
    // Switched off before the slot is closed, so that the cleanup runs without injected failures.
    mem_fail_after(-1);
    if (opened) {
      EXPECT_FALSE(fired) << n;  // nothing in an open goes on without its memory
      // The automatic choice took slot 1, since every slot was empty.
      ndx_close_slot(&t.table, 1);
      EXPECT_EQ(snapshot(), before);
      break;
    }
    EXPECT_EQ(t.table.index_slots[1], nullptr);
    EXPECT_EQ(snapshot(), before) << n;
  }
  // The first open, seek and read of the file fail in turn, and the system's error code must come
  // back unchanged.
  for (plat_call kind : {plat_call::OPEN, plat_call::SEEK, plat_call::READ}) {
    plat_fail_after(kind, 0, EIO);
    EXPECT_EQ(raised([&] { ndx_open(&t.table, good.c_str(), -1); }).code(), EIO);
    plat_fail_reset();
    EXPECT_EQ(snapshot(), before);
  }
}

TEST(NdxOpen, KeyExpressionIsReadFromBlockZero) {
  temp_dir dir;
  bare_table t;
  std::string path = dir.file("x.ndx");
  ndx_create(path.c_str(), "UPPER(NAME)+CODE", 0, 28);
  ndx_open(&t.table, path.c_str(), 3);
  EXPECT_STREQ(ndx_slot_key_expr(&t.table, 3), "UPPER(NAME)+CODE");
  EXPECT_STREQ(ndx_slot_key_expr(&t.table, 2), "");
  // Numbers just outside both ends of 0 to 9 raise, while an empty slot within the range does not.
  EXPECT_EQ(raised([&] { ndx_slot_key_expr(&t.table, 10); }).code(), 0x300a);
  EXPECT_EQ(raised([&] { ndx_slot_key_expr(&t.table, -1); }).code(), 0x300a);
  ndx_close_all(&t.table);

  // A block 0 without the text's zero byte.
  testsupport::patch_file(path, 24, bytes(488, 'X'));
  // The X bytes run from offset 24 to 24 + 488 = 512, the end of the block, so nothing there ends
  // the text. The open still succeeds; the error comes only when the expression is asked for.
  ndx_open(&t.table, path.c_str(), 3);
  EXPECT_EQ(raised([&] { ndx_slot_key_expr(&t.table, 3); }).code(), 0x3015);
  ndx_close_all(&t.table);
}

// A table opened before any index (as mkindex opens its table) already moves,
// writes and closes through this layer, and its memo file is in the pool the
// index files share, the one made anew after the pool was freed.
TEST(WorkArea, HooksAreInPlaceBeforeTheFirstIndexOpens) {
  EXPECT_EQ(dbf_hooks.commit_keys, commit_keys);
  EXPECT_EQ(dbf_hooks.save_old_keys, save_old_keys);
  EXPECT_EQ(dbf_hooks.close_slot, ndx_close_slot);
  // With the old pool gone, the memo file opened below has to get its pool through the hook, which
  // makes a new one.
  ndx_pool_free();
  temp_dir dir;
  write_file(dir.file("m.dbf"), testsupport::dbf_bytes({{"NOTES", 'M', 10}}, {{{"1"}}}, 0x83));
  bytes memo(512, ' ');
  memo[0] = 1;  // next free block
  write_file(dir.file("m.dbt"), memo);
  table_handle* t = dbf_open(dir.file("m.dbf").c_str(), 0);
  // Stops the test here on failure, since the lines below read through the pointer.
  ASSERT_NE(t->memo, nullptr);
  EXPECT_EQ(pool_of(t->memo->client), ndx_shared_pool());
  EXPECT_EQ(t->memo->own_pool, nullptr);
  dbf_close(t);
}

TEST(WorkArea, RelativeZeroMoveTouchesNothing) {
  temp_dir dir;
  std::string path = dir.file("t.dbf");
  write_file(path, testsupport::dbf_bytes({{"NAME", 'C', 5}, {"AGE", 'N', 3}},
                                          {{{"r1", "1"}}, {{"r2", "2"}}, {{"r3", "3"}}}));
  table_handle* t = dbf_open(path.c_str(), 0);
  t->keys_pending = 1;
  t->index_position_valid = 1;
  EXPECT_EQ(dbf_goto(t, 0, dbf_move::SKIP), 1u);
  EXPECT_EQ(t->keys_pending, 1);
  EXPECT_EQ(t->index_position_valid, 1);
  dbf_goto(t, 1, dbf_move::SKIP);
  EXPECT_EQ(t->keys_pending, 0);
  EXPECT_EQ(t->index_position_valid, 0);
  dbf_close(t);
}
