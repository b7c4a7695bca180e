// Seek and movement in index order.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "testsupport/raised.h"
#include "dbcore/error.h"
#include "ndx/ndx.h"
#include "ndx/ndx_search.h"
#include "ndx/ndx_test_util.h"
#include "table/dbf_handle.h"
#include "workarea/workarea.h"
#include "workarea/workarea_test_util.h"

using namespace ndxtest;
using workareatest::build_index;
using testsupport::dbf_bytes;
using testsupport::field_spec;
using testsupport::record_spec;
using testsupport::temp_dir;
using testsupport::write_file;

namespace {

// A table with an index built over it and both opened again, the index in
// the controlling slot.
struct indexed_table {
  // Declared first and so destroyed last; the destructor body closes the table while the directory
  // object still exists.
  temp_dir dir;
  table_handle* table = nullptr;

  indexed_table(const std::vector<field_spec>& fields, const std::vector<record_spec>& records,
                const std::string& key) {
    std::string path = dir.file("t.dbf");
    write_file(path, dbf_bytes(fields, records));
    build_index(path, dir.file("t.ndx"), key);
    table = dbf_open(path.c_str(), 0);
    ndx_open(table, dir.file("t.ndx").c_str(), 1);
  }
  ~indexed_table() { dbf_close(table); }
};

// Makes one record of one field from each string, so a record's number is its place in the list
// counted from 1.
std::vector<record_spec> values(std::initializer_list<const char*> v) {
  std::vector<record_spec> out;
  for (const char* s : v) out.push_back({{s}});
  return out;
}

}  // namespace

TEST(NdxSeek, CharacterSeekFollowsExactCompare) {
  indexed_table t({{"NAME", 'C', 10}}, values({"ABX", "AB", "AC", "B", "ABA"}), "NAME");
  struct probe {
    const char* key;
    uint8_t exact;
    int16_t found;
    uint32_t recno;  // 6: past the end
  };
  const probe probes[] = {
      {"AB", 0, 1, 2},  {"ABA", 0, 1, 5},         {"ABZ", 0, 0, 6}, {"", 0, 1, 2},
      {"AB", 1, 0, 6},  {"AB        ", 1, 1, 2},  {"B", 0, 1, 4},   {"ABXYZLONGERTHANKEY", 0, 0, 6},
  };
  for (const probe& p : probes) {
    set_exact(p.exact);
    dbf_goto(t.table, 1, dbf_move::RECORD);  // seeking past the end from past the end is no move
    EXPECT_EQ(ndx_seek(t.table, p.key), p.found) << p.key << int(p.exact);
    EXPECT_EQ(t.table->recno, p.recno) << p.key;
    EXPECT_EQ(dbf_found(t.table), p.found);
    EXPECT_EQ(dbf_position(t.table), p.found ? POS_RECORD : POS_EOF);
    EXPECT_EQ(t.table->index_position_valid, 1);
  }
  set_exact(0);
}

// The number index lists records 4, 2, 3, 1 for the values 3, 5, 5, 7. Seeking 4 falls between
// entries and still counts as not found: the table goes to record 5, one past its four records,
// rather than to the next higher key.
TEST(NdxSeek, NumericAndDateSeeksCompareNumbers) {
  {
    indexed_table t({{"NUM", 'N', 5}}, values({"7", "5", "5", "3"}), "NUM");
    double five = 5, four = 4;
    EXPECT_EQ(ndx_seek(t.table, &five), 1);
    EXPECT_EQ(t.table->recno, 2u);  // the first of the equal keys
    EXPECT_EQ(ndx_seek(t.table, &four), 0);
    EXPECT_EQ(t.table->recno, 5u);
  }
  {
    indexed_table t({{"BORN", 'D', 8}}, values({"20000101", "19991231", ""}), "BORN");
    double day = 2451544.0;  // 1999-12-31
    EXPECT_EQ(ndx_seek(t.table, &day), 1);
    EXPECT_EQ(t.table->recno, 2u);
    // A blank date has an entry of its own, so record 3 can be sought like the others.
    double blank = 1720995.0;
    EXPECT_EQ(ndx_seek(t.table, &blank), 1);
    EXPECT_EQ(t.table->recno, 3u);
  }
}

TEST(NdxSeek, SeekCommitsPendingKeysAndNeedsAnIndex) {
  indexed_table t({{"NUM", 'N', 5}}, values({"7", "5", "3"}), "NUM");
  dbf_goto(t.table, 1, dbf_move::RECORD);
  std::memcpy(record_for_write(t.table), "   42", 5);
  double v = 42;
  EXPECT_EQ(ndx_seek(t.table, &v), 1);
  EXPECT_EQ(t.table->recno, 1u);
  t.table->controlling_slot = 2;
  EXPECT_EQ(code_of([&] { ndx_seek(t.table, &v); }), ERR_NO_CONTROLLING_INDEX);
}

TEST(NdxGoto, EveryModeWithItsEndRules) {
  // Index order: records 2, 4, 1, 5, 3.
  indexed_table t({{"NUM", 'N', 5}}, values({"30", "10", "50", "20", "40"}), "NUM");
  table_handle* tb = t.table;
  using enum dbf_move;
  struct move {
    int32_t n;
    dbf_move mode;
    uint32_t recno;
    uint8_t position;
    error_code code;
  };
  const move moves[] = {
      {1, RECORD, 2, POS_RECORD, 0},
      {3, RECORD, 1, POS_RECORD, 0},
      {5, RECORD, 3, POS_RECORD, 0},
      {6, RECORD, 6, POS_EOF, 0},
      {-1, SKIP, 3, POS_RECORD, 0},  // from past the end: the last
      {-2, SKIP, 1, POS_RECORD, 0},
      {1, SKIP, 5, POS_RECORD, 0},
      {0, FROM_END, 3, POS_RECORD, 0},
      {-1, FROM_END, 5, POS_RECORD, 0},
      {-4, FROM_END, 2, POS_RECORD, 0},
      {1, SKIP, 4, POS_RECORD, 0},
      {-1, SKIP, 2, POS_RECORD, 0},
      {-1, SKIP, 2, POS_BOF, 0},        // off the beginning: the first entry
      {-1, SKIP, 2, POS_BOF, ERR_BOF},  // again: repositioned, then raised
      {1, SKIP, 4, POS_RECORD, 0},
      {0, RECORD, 2, POS_BOF, 0},
      {1, FROM_END, 6, POS_EOF, 0},
      {1, RECORD, 2, POS_RECORD, 0},
      {0, SKIP, 2, POS_RECORD, 0},
      {4, SKIP, 3, POS_RECORD, 0},
      {1, SKIP, 6, POS_EOF, 0},
      {1, SKIP, 6, POS_EOF, ERR_EOF},
  };
  int i = 0;
  for (const move& m : moves) {
    uint32_t got = 0;
    error_code code = code_of([&] { got = ndx_goto(tb, m.n, m.mode); });
    EXPECT_EQ(code, m.code) << "move " << i;
    if (!code) {
      EXPECT_EQ(got, m.recno) << "move " << i;
    }
    EXPECT_EQ(tb->recno, m.recno) << "move " << i;
    EXPECT_EQ(tb->position, m.position) << "move " << i;
    ++i;
  }
  EXPECT_EQ(code_of([&] { ndx_goto(tb, 1, dbf_move(3)); }), ERR_MOVE_MODE);
}

TEST(NdxGoto, WithoutAnIndexOrWithAnEmptyOne) {
  temp_dir dir;
  std::string path = dir.file("t.dbf");
  write_file(path, dbf_bytes({{"NUM", 'N', 5}}, values({"3", "1", "2"})));
  table_handle* table = dbf_open(path.c_str(), 0);
  ndx_create(dir.file("e.ndx").c_str(), "NUM", 1, 8);
  ndx_open(table, dir.file("e.ndx").c_str(), 2);
  // Slot 1 is empty: natural order.
  EXPECT_EQ(ndx_goto(table, 2, dbf_move::RECORD), 2u);
  EXPECT_EQ(ndx_goto(table, 1, dbf_move::SKIP), 3u);
  // An index that lists no record: nothing to go to, and the current record
  // cannot be found in it.
  table->controlling_slot = 2;
  EXPECT_EQ(ndx_goto(table, 1, dbf_move::RECORD), 4u);
  EXPECT_EQ(table->position, POS_EOF);
  dbf_goto(table, 1, dbf_move::RECORD);
  EXPECT_EQ(ndx_goto(table, 0, dbf_move::FROM_END), 4u);
  dbf_goto(table, 1, dbf_move::RECORD);
  EXPECT_EQ(code_of([&] { ndx_goto(table, 1, dbf_move::SKIP); }), ERR_NOT_IN_INDEX);
  dbf_close(table);
}

TEST(NdxGoto, WalkingVisitsTheModelOrderBothWays) {
  std::mt19937 rng(5);
  std::vector<record_spec> recs;
  model m(key_less{false});
  for (uint32_t r = 1; r <= 800; ++r) {
    std::string v(1, char('A' + rng() % 4));
    v += char('a' + rng() % 3);
    recs.push_back({{v}});
    m.emplace(v + "  ", r);
  }
  indexed_table t({{"C", 'C', 4}}, recs, "C");
  std::vector<uint32_t> want;
  for (const auto& [k, r] : m) want.push_back(r);
  std::vector<uint32_t> forward;
  for (ndx_goto(t.table, 1, dbf_move::RECORD); t.table->position != POS_EOF;
       ndx_goto(t.table, 1, dbf_move::SKIP))
    forward.push_back(t.table->recno);
  EXPECT_EQ(forward, want);
  std::vector<uint32_t> back;
  for (ndx_goto(t.table, 0, dbf_move::FROM_END); t.table->position != POS_BOF;
       ndx_goto(t.table, -1, dbf_move::SKIP))
    back.push_back(t.table->recno);
  EXPECT_EQ(back, std::vector<uint32_t>(want.rbegin(), want.rend()));
  // Big jumps stop at the ends.
  EXPECT_EQ(ndx_goto(t.table, 400, dbf_move::RECORD), want[399]);
  EXPECT_EQ(ndx_goto(t.table, 1000000, dbf_move::SKIP), 801u);
  EXPECT_EQ(ndx_goto(t.table, -1000000, dbf_move::FROM_END), want[0]);
  EXPECT_EQ(t.table->position, POS_BOF);
}
