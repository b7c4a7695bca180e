// Key maintenance over real tables: the build pass, whole files worked out by
// hand, a property test against a model, and record changes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>

#include "dbcore/bytes.h"
#include "dbcore/error.h"
#include "dbcore/memory.h"
#include "dbcore/platform.h"
#include "expr/engine.h"
#include "ndx/ndx.h"
#include "ndx/ndx_format.h"
#include "ndx/ndx_keys.h"
#include "ndx/ndx_search.h"
#include "ndx/ndx_test_util.h"
#include "ndx/ndx_tree.h"
#include "ndx/ndx_view.h"
#include "table/dbf_handle.h"
#include "workarea/workarea.h"
#include "workarea/workarea_test_util.h"

using namespace ndxtest;
using workareatest::build_index;
using testsupport::dbf_bytes;
using testsupport::field_spec;
using testsupport::read_file;
using testsupport::record_spec;
using testsupport::temp_dir;
using testsupport::write_file;

namespace {

// Expected blocks, written out from the file format.
bytes header_block(uint32_t root, uint32_t next_free, uint16_t key_len, bool numeric,
                   const std::string& expr) {
  bytes b(512, 0);
  uint16_t g = ndx_group_len(key_len);
  put_u32(&b[0], root);
  put_u32(&b[4], next_free);
  put_u16(&b[12], key_len);
  put_u16(&b[14], ndx_keys_per_page(g));
  put_u16(&b[16], numeric ? 1 : 0);
  put_u16(&b[18], g);
  std::memcpy(&b[24], expr.c_str(), expr.size() + 1);
  return b;
}

using leaf_entries = std::vector<std::pair<uint32_t, std::string>>;  // recno, key bytes

bytes leaf_block(uint16_t key_len, const leaf_entries& entries) {
  uint16_t g = ndx_group_len(key_len);
  bytes b(512, 0);
  put_u32(&b[0], uint32_t(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    put_u32(&b[4 + i * g + 4], entries[i].first);
    std::memcpy(&b[4 + i * g + 8], entries[i].second.data(), key_len);
  }
  return b;
}

bytes root_block(uint16_t key_len, const std::string& key, uint32_t left, uint32_t right) {
  uint16_t g = ndx_group_len(key_len);
  bytes b(512, 0);
  put_u32(&b[0], 1);
  put_u32(&b[4], left);
  std::memcpy(&b[12], key.data(), key_len);
  put_u32(&b[4 + g], right);
  return b;
}

// The first n bytes of a, then the rest of b: what a block holds after a
// move that leaves stale bytes behind its new end.
bytes over(const bytes& a, size_t n, const bytes& b) {
  bytes out = b;
  std::copy(a.begin(), a.begin() + long(n), out.begin());
  return out;
}

bytes file_of(const std::vector<bytes>& blocks) {
  bytes f;
  for (const bytes& b : blocks) f.insert(f.end(), b.begin(), b.end());
  return f;
}

std::string blanks_to(const std::string& s, size_t n) { return s + std::string(n - s.size(), ' '); }

std::string table_with(const temp_dir& dir, const std::vector<field_spec>& fields,
                       const std::vector<record_spec>& records, const std::string& name = "t.dbf") {
  std::string path = dir.file(name);
  write_file(path, dbf_bytes(fields, records));
  return path;
}

std::vector<record_spec> numbers(const std::vector<double>& values) {
  std::vector<record_spec> out;
  char buf[32];
  for (double v : values) {
    std::snprintf(buf, sizeof buf, "%g", v);
    out.push_back({{buf}});
  }
  return out;
}

// Day number + 1720995 of a calendar date (proleptic Gregorian).
double julian(int y, int m, int d) {
  int a = (14 - m) / 12, yy = y + 4800 - a, mm = m + 12 * a - 3;
  return d + (153 * mm + 2) / 5 + 365 * yy + yy / 4 - yy / 100 + yy / 400 - 32045;
}

}  // namespace

TEST(NdxBuild, ThreeNumericRecordsFillTheRootLeafInKeyOrder) {
  temp_dir dir;
  std::string table = table_with(dir, {{"NUM", 'N', 5}}, numbers({5, 3, 7}));
  bytes got = build_index(table, dir.file("t.ndx"), "NUM");
  bytes want = file_of({header_block(1, 2, 8, true, "NUM"),
                        leaf_block(8, {{2, number_key(3)}, {1, number_key(5)}, {3, number_key(7)}})});
  EXPECT_EQ(got, want);
}

TEST(NdxBuild, ThirtySecondKeySplitsTheRootLeaf) {
  temp_dir dir;
  auto entries = [](uint32_t first_rec, double first_key, int n) {
    leaf_entries e;
    for (int i = 0; i < n; ++i) e.push_back({first_rec + uint32_t(i), number_key(first_key + i)});
    return e;
  };
  {
    // Keys 1 to 32 in record order: the new key joins the right half.
    std::vector<double> keys;
    for (int i = 1; i <= 32; ++i) keys.push_back(i);
    std::string table = table_with(dir, {{"NUM", 'N', 5}}, numbers(keys));
    bytes got = build_index(table, dir.file("a.ndx"), "NUM");
    bytes full = leaf_block(8, entries(1, 1, 31));
    // Block 1 keeps keys 16 to 31 moved to its front, then takes key 32; the
    // bytes behind the new end are the full leaf's.
    bytes right = over(leaf_block(8, entries(16, 16, 17)), 4 + 17 * 16 + 4, full);
    bytes want = file_of({header_block(3, 4, 8, true, "NUM"), right, leaf_block(8, entries(1, 1, 15)),
                          root_block(8, number_key(15), 2, 1)});
    EXPECT_EQ(got, want);
  }
  {
    // Keys 10 to 40, then 1: block 2 takes 15 keys and the new one, block 1
    // keeps 16.
    std::vector<double> keys;
    for (int i = 10; i <= 40; ++i) keys.push_back(i);
    keys.push_back(1);
    std::string table = table_with(dir, {{"NUM", 'N', 5}}, numbers(keys));
    bytes got = build_index(table, dir.file("b.ndx"), "NUM");
    bytes full = leaf_block(8, entries(1, 10, 31));
    bytes right = over(leaf_block(8, entries(16, 25, 16)), 4 + 16 * 16 + 4, full);
    leaf_entries left = entries(1, 10, 15);
    left.insert(left.begin(), {32, number_key(1)});
    bytes want = file_of({header_block(3, 4, 8, true, "NUM"), right, leaf_block(8, left),
                          root_block(8, number_key(24), 2, 1)});
    EXPECT_EQ(got, want);
  }
}

TEST(NdxBuild, CharacterKeysOfLengthOneTenAndHundred) {
  temp_dir dir;
  {
    std::string table = table_with(dir, {{"C", 'C', 1}}, {{{"b"}}, {{"a"}}, {{"c"}}, {{"a"}}});
    bytes want = file_of({header_block(1, 2, 1, false, "C"),
                          leaf_block(1, {{2, "a"}, {4, "a"}, {1, "b"}, {3, "c"}})});
    EXPECT_EQ(build_index(table, dir.file("one.ndx"), "C"), want);
  }
  {
    // The key is sized on record 1; shorter values are followed by zero bytes.
    std::string table = table_with(dir, {{"NAME", 'C', 10}}, {{{"ABCDEFGHIJ"}}, {{"B"}}, {{"A"}}});
    bytes want = file_of({header_block(1, 2, 10, false, "TRIM(NAME)"),
                          leaf_block(10, {{3, text_key("A", 10)}, {1, "ABCDEFGHIJ"}, {2, text_key("B", 10)}})});
    EXPECT_EQ(build_index(table, dir.file("ten.ndx"), "TRIM(NAME)"), want);
  }
  {
    // Four keys per block: the fifth key splits 2 and 2 and joins the left.
    std::vector<record_spec> recs;
    for (const char* v : {"E", "D", "C", "B", "A"}) recs.push_back({{v}});
    std::string table = table_with(dir, {{"LONG", 'C', 100}}, recs);
    auto k = [](const char* v) { return blanks_to(v, 100); };
    bytes full = leaf_block(100, {{4, k("B")}, {3, k("C")}, {2, k("D")}, {1, k("E")}});
    bytes right = over(leaf_block(100, {{2, k("D")}, {1, k("E")}}), 4 + 2 * 108 + 4, full);
    bytes want = file_of({header_block(3, 4, 100, false, "LONG"), right,
                          leaf_block(100, {{5, k("A")}, {4, k("B")}, {3, k("C")}}),
                          root_block(100, k("C"), 2, 1)});
    EXPECT_EQ(build_index(table, dir.file("hundred.ndx"), "LONG"), want);
  }
}

TEST(NdxBuild, DatesAreKeyedAsJulianDayNumbers) {
  temp_dir dir;
  std::string table = table_with(dir, {{"BORN", 'D', 8}}, {{{"20000101"}}, {{""}}, {{"19991231"}}});
  EXPECT_EQ(julian(2000, 1, 1), 2451545.0);
  bytes want = file_of({header_block(1, 2, 8, true, "BORN"),
                        leaf_block(8, {{2, number_key(1720995.0)},
                                       {3, number_key(2451544.0)},
                                       {1, number_key(2451545.0)}})});
  EXPECT_EQ(build_index(table, dir.file("d.ndx"), "BORN"), want);
}

TEST(NdxBuild, EqualKeysStayInRecordOrderAcrossLeavesAndAtTheEnd) {
  temp_dir dir;
  // Mostly the largest key, with smaller keys coming late: the run of equal
  // keys spans leaves and is always at the end of the index.
  std::vector<double> keys;
  for (int i = 1; i <= 400; ++i) keys.push_back(i % 37 == 0 ? i % 5 : 9);
  std::string table = table_with(dir, {{"NUM", 'N', 5}}, numbers(keys));
  bytes file = build_index(table, dir.file("e.ndx"), "NUM");
  tree_walk w = walk_tree(file_source(file), true);
  ASSERT_EQ(w.error, "");
  EXPECT_GE(w.height, 2);
  model m(key_less{true});
  for (size_t i = 0; i < keys.size(); ++i) m.emplace(number_key(keys[i]), uint32_t(i + 1));
  EXPECT_TRUE(w.entries == model_entries(m));
}

TEST(NdxBuild, FastInsertionPointGivesTheSameFileAsTheLocate) {
  temp_dir dir;
  std::mt19937 rng(7);
  std::vector<record_spec> recs;
  for (int i = 0; i < 3000; ++i) {
    std::string letter(1, "ABC"[rng() % 3]);
    std::string num = std::to_string(rng() % 4);
    // Texts that first differ anywhere in their first 20 bytes, with bytes
    // above 0x7F: every part of the key comparison decides some order.
    std::string text = std::string(rng() % 20, 'P') + "\xE9" "e "[rng() % 3] + letter + num;
    recs.push_back({{letter, num, letter + num, text}});
  }
  std::string table = table_with(
      dir, {{"L", 'C', 1}, {"N", 'N', 3}, {"LONG", 'C', 100}, {"MID", 'C', 13}}, recs);
  // N ** 0.5 is not a number for the negative values: keys that compare
  // neither less nor greater than any other.
  for (const char* key : {"L", "N", "LONG", "MID", "(N - 1) ** 0.5"}) {
    bytes fast = build_index(table, dir.file("fast.ndx"), key, true);
    bytes located = build_index(table, dir.file("slow.ndx"), key, false);
    EXPECT_EQ(fast, located) << key;
    EXPECT_GT(fast.size(), 8u * 512) << key;
  }
}

// Indexes of 12,000 random records over every key kind, built in one pass
// into five slots, checked against a model computed from the records.
TEST(NdxBuild, RandomTablesMatchTheModel) {
  temp_dir dir;
  std::mt19937 rng(99);
  const int n = 12000;
  std::vector<record_spec> recs;
  std::vector<std::vector<std::string>> cells;
  for (int i = 0; i < n; ++i) {
    std::string c1(1, "xyzw"[rng() % 4]);
    std::string c10 = rng() % 9 == 0 ? "" : std::string(1, char('A' + rng() % 6)) + std::to_string(rng() % 8);
    std::string c100 = "T" + std::to_string(rng() % 30);
    char num[16];
    std::snprintf(num, sizeof num, "%.2f", (int(rng() % 400) - 200) / 4.0);
    char date[16] = "";
    if (rng() % 10) std::snprintf(date, sizeof date, "%04d%02d%02d", 1900 + int(rng() % 150), 1 + int(rng() % 12), 1 + int(rng() % 28));
    recs.push_back({{c1, c10, c100, num, date}, rng() % 20 == 0});
    cells.push_back({c1, c10, c100, num, date});
  }
  std::string table = table_with(
      dir, {{"C1", 'C', 1}, {"C10", 'C', 10}, {"C100", 'C', 100}, {"NUM", 'N', 10, 2}, {"DAT", 'D', 8}},
      recs);
  const char* keys[] = {"C1", "C10", "C100", "NUM", "DAT"};
  table_handle* t = dbf_open(table.c_str(), 0);
  for (int i = 0; i < 5; ++i) {
    std::string path = dir.file(std::string(keys[i]) + ".ndx");
    bool numeric = i >= 3;
    ndx_create(path.c_str(), keys[i], numeric, numeric ? 8 : int16_t(i == 0 ? 1 : i == 1 ? 10 : 100));
    EXPECT_EQ(ndx_open(t, path.c_str(), -1), i + 1);
  }
  while (dbf_position(t) != POS_EOF) {
    mark_and_commit(t);
    dbf_goto(t, 1, dbf_move::SKIP);
  }
  dbf_close(t);

  for (int i = 0; i < 5; ++i) {
    model m(key_less{i >= 3});
    for (int r = 0; r < n; ++r) {
      const std::string& cell = cells[size_t(r)][size_t(i)];
      std::string key;
      if (i == 3) {
        key = number_key(std::strtod(cell.c_str(), nullptr));
      } else if (i == 4) {
        double day = 1720995.0;
        if (!cell.empty())
          day = julian(std::stoi(cell.substr(0, 4)), std::stoi(cell.substr(4, 2)), std::stoi(cell.substr(6, 2)));
        key = number_key(day);
      } else {
        key = blanks_to(cell, i == 0 ? 1 : i == 1 ? 10 : 100);
      }
      m.emplace(key, uint32_t(r + 1));
    }
    bytes file = read_file(dir.file(std::string(keys[i]) + ".ndx"));
    tree_walk w = walk_tree(file_source(file), true);
    ASSERT_EQ(w.error, "") << keys[i];
    EXPECT_EQ(file.size(), size_t(get_u32(&file[4])) * 512) << keys[i];
    EXPECT_TRUE(w.entries == model_entries(m)) << keys[i];
  }
}

namespace {

// A numeric index over records keyed 1 to n, reopened with its table.
struct changed_table {
  temp_dir dir;
  std::string table_path, index_path;
  table_handle* table = nullptr;

  explicit changed_table(int n) {
    std::vector<double> keys;
    for (int i = 1; i <= n; ++i) keys.push_back(i);
    table_path = table_with(dir, {{"NUM", 'N', 5}}, numbers(keys));
    index_path = dir.file("t.ndx");
    build_index(table_path, index_path, "NUM");
  }
  void open() {
    table = dbf_open(table_path.c_str(), 0);
    ndx_open(table, index_path.c_str(), 1);
  }
  index_handle* index() { return table->index_slots[1]; }
  void write(uint32_t recno, const char* five) {
    dbf_goto(table, int32_t(recno), dbf_move::RECORD);
    std::memcpy(record_for_write(table), five, 5);
  }
  void close() {
    table_handle* t = table;
    table = nullptr;
    dbf_close(t);
  }
  ~changed_table() {
    if (table) dbf_close(table);
  }
  // The index against the table's records as they are now.
  void expect_in_step(int n) {
    bytes tbl = read_file(table_path);
    model m(key_less{true});
    uint16_t header_length = get_u16(&tbl[8]);
    for (int r = 0; r < n; ++r) {
      std::string cell(reinterpret_cast<const char*>(&tbl[header_length + size_t(r) * 6 + 1]), 5);
      m.emplace(number_key(std::strtod(cell.c_str(), nullptr)), uint32_t(r + 1));
    }
    tree_walk w = walk_tree(file_source(read_file(index_path)), false);
    ASSERT_EQ(w.error, "");
    EXPECT_TRUE(w.entries == model_entries(m));
  }
};

}  // namespace

TEST(NdxChange, ChangedRecordMovesItsEntryOnceAtTheCommit) {
  changed_table c(200);
  c.open();
  // From the first leaf to the last, through a key never committed.
  c.write(3, "  250");
  EXPECT_EQ(ndx_old_key(c.index()) != nullptr, true);
  EXPECT_EQ(get_f64(ndx_old_key(c.index())), 3.0);
  std::memcpy(record_for_write(c.table), " 1000", 5);
  EXPECT_EQ(get_f64(ndx_old_key(c.index())), 3.0);  // the key before the first change
  EXPECT_EQ(c.table->keys_pending, 1);
  dbf_goto(c.table, 1, dbf_move::SKIP);
  EXPECT_EQ(c.table->keys_pending, 0);
  EXPECT_EQ(ndx_old_key(c.index()), nullptr);
  // And one moving the other way.
  c.write(199, "    0");
  c.close();
  c.expect_in_step(200);
}

TEST(NdxChange, UnchangedKeyTouchesNoIndexBlock) {
  changed_table c(100);
  for (bool change : {false, true}) {
    c.open();
    c.write(50, change ? "  777" : "   50");
    dbf_goto(c.table, 1, dbf_move::SKIP);
    // With every write failing, closing the index fails only if it has
    // changed blocks to write.
    plat_fail_after(plat_call::WRITE, 0, EIO);
    error_code code = 0;
    try {
      ndx_close_slot(c.table, 1);
    } catch (const db_error& e) {
      code = e.code();
    }
    plat_fail_reset();
    EXPECT_EQ(code, change ? EIO : 0);
    c.close();
  }
}

TEST(NdxChange, RecordForWriteRefusalsRememberNothing) {
  changed_table c(10);
  c.open();
  dbf_record(c.table);  // the table's one record page exists from here on
  resources before = snapshot();
  dbf_goto(c.table, 1, dbf_move::FROM_END);  // past the end
  try {
    record_for_write(c.table);
    ADD_FAILURE();
  } catch (const db_error& e) {
    EXPECT_EQ(e.code(), ERR_EOF);
  }
  EXPECT_EQ(c.table->keys_pending, 0);
  EXPECT_EQ(c.table->changed, 0);

  // A key that cannot be evaluated in slot 2, or is of no key type in slot 3:
  // the key saved for slot 1 is given back.
  std::string broken = c.dir.file("broken.ndx");
  std::string logical = c.dir.file("logical.ndx");
  ndx_create(broken.c_str(), "NOSUCHFIELD", 1, 8);
  ndx_create(logical.c_str(), "NUM > 3", 1, 8);
  for (const std::string& path : {broken, logical}) {
    int16_t slot = ndx_open(c.table, path.c_str(), -1);
    resources opened = snapshot();
    dbf_goto(c.table, 4, dbf_move::RECORD);
    error_code code = 0;
    try {
      record_for_write(c.table);
    } catch (const db_error& e) {
      code = e.code();
    }
    if (path == logical) {
      EXPECT_EQ(code, ERR_WRONG_TYPE);
    }
    EXPECT_NE(code, 0);
    EXPECT_EQ(c.table->keys_pending, 0);
    EXPECT_EQ(ndx_old_key(c.index()), nullptr);
    EXPECT_EQ(snapshot(), opened);
    ndx_close_slot(c.table, slot);
  }
  EXPECT_EQ(snapshot(), before);
}

TEST(NdxChange, FailuresPartWayLeaveNothingBehind) {
  changed_table c(120);
  bytes table_bytes = read_file(c.table_path);
  resources before = snapshot();
  // A build whose every allocation or transfer fails in turn: the table file
  // stays as it was and every resource comes back.
  struct fault {
    bool memory;
    plat_call kind;
  };
  for (fault f : {fault{true, plat_call::READ}, fault{false, plat_call::READ},
                  fault{false, plat_call::WRITE}, fault{false, plat_call::SEEK}}) {
    for (long n = 0;; n += 3) {
      if (f.memory) mem_fail_after(n); else plat_fail_after(f.kind, n, EIO);
      bool done = true;
      try {
        build_index(c.table_path, c.dir.file("f.ndx"), "NUM");
      } catch (const db_error&) {
        done = false;
      }
      bool fired = f.memory ? mem_fault_fired() : plat_fault_fired(f.kind);
      mem_fail_after(-1);
      plat_fail_reset();
      ASSERT_EQ(snapshot(), before) << n;
      ASSERT_EQ(read_file(c.table_path), table_bytes) << n;
      if (!fired) {
        ASSERT_TRUE(done) << n;
        break;
      }
    }
  }

  // A change whose commit fails part-way (the root leaf is full: the commit
  // splits it): the next change starts afresh.
  changed_table full(31);
  bytes full_table = read_file(full.table_path), full_index = read_file(full.index_path);
  before = snapshot();
  for (long n = 0;; ++n) {
    write_file(full.table_path, full_table);
    write_file(full.index_path, full_index);
    full.open();
    mem_fail_after(n);
    bool done = true;
    try {
      full.write(2, "  500");
      dbf_goto(full.table, 1, dbf_move::SKIP);
    } catch (const db_error& e) {
      EXPECT_EQ(e.code(), ERR_NO_MEMORY);
      done = false;
    }
    bool fired = mem_fault_fired();
    mem_fail_after(-1);
    EXPECT_EQ(ndx_old_key(full.index()), nullptr);
    full.write(5, "    5");
    dbf_goto(full.table, 1, dbf_move::SKIP);
    full.close();
    ASSERT_EQ(snapshot(), before) << n;
    if (!fired) {
      ASSERT_TRUE(done) << n;
      EXPECT_EQ(get_u32(&read_file(full.index_path)[0]), 3u);  // the root split
      full.expect_in_step(31);
      break;
    }
  }
}

// The internal consistency checks of the index engine name their fixed sites
// and raise before they touch anything: a path level asked of an index with
// no valid path, key bytes of a value with no key layout, and keys saved over
// keys that were never committed.
TEST(NdxInternalChecks, NameTheirFixedSites) {
  struct check {
    const char* what;
    std::function<void()> work;
    error_code code;
    const char* message;
  };
  // Views: handles whose path is not valid, over no file.
  ndx_header header{1, 2, {}, 8, 31, 1, 16, {}};
  index_handle* no_path = ndx_view_open("no_path.ndx", header, nullptr, nullptr);
  uint8_t entry[16] = {};
  expr_value logical{};
  logical.type = VT_LOGICAL;
  auto* earlier_key = static_cast<uint8_t*>(tagged_alloc(8, TAG_HANDLE));
  index_handle* pending = ndx_view_open("pending.ndx", header, nullptr, nullptr);
  ndx_keep_old_key(pending, earlier_key);
  table_handle table{};
  table.index_slots[1] = pending;
  const check checks[] = {
      {"step", [&] { ndx_step(no_path, 0, 1); }, ERR_INTERNAL, "Source file ndx_search, Line 143"},
      {"insert", [&] { ndx_insert(no_path, 0, entry); }, ERR_INTERNAL,
       "Source file ndx_tree, Line 47"},
      {"delete", [&] { ndx_delete(no_path, 0); }, ERR_INTERNAL, "Source file ndx_tree, Line 47"},
      {"logical key", [&] { ndx_key_bytes(expr_default_engine(), &logical); }, ERR_INTERNAL,
       "Source file qeldbhut, Line 81"},
      {"keys saved twice", [&] { save_old_keys(&table); }, ERR_KEY_SAVED,
       "Source file dbmodr, Line 75"},
  };
  for (const check& c : checks) {
    try {
      c.work();
      ADD_FAILURE() << c.what << ": nothing raised";
    } catch (const db_error& e) {
      EXPECT_EQ(e.code(), c.code) << c.what;
      EXPECT_STREQ(e.message(), c.message) << c.what;
    }
  }
  EXPECT_EQ(table.keys_pending, 0);
  EXPECT_EQ(ndx_old_key(pending), earlier_key);
  EXPECT_EQ(frame_depth(), 0);
  ndx_drop_old_key(pending);
  ndx_view_close(pending);
  ndx_view_close(no_path);
}
