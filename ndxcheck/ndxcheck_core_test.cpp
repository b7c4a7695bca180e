// The checker on index bytes alone: every header value and every tree fault
// it names, each made by one edit of a small sound numeric index; and on
// indexes the key maintenance reshaped, against their table.
#include "ndxcheck/ndxcheck_core.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "dbcore/memory.h"
#include "dbcore/platform.h"
#include "expr/parser.h"
#include "ndx/ndx.h"
#include "ndxcheck/index_file.h"
#include "table/dbf.h"
#include "testsupport/test_support.h"
#include "workarea/workarea.h"
#include "workarea/workarea_test_util.h"

namespace {

// A numeric index (key "NUM", 31 keys per block) written block by block.
struct index_bytes {
  std::vector<uint8_t> b;
  index_bytes(uint32_t blocks, uint32_t root) : b(blocks * 512, 0) {
    put32(0, root);
    put32(4, blocks);
    put16(12, 8);
    put16(14, 31);
    put16(16, 1);
    put16(18, 16);
    std::memcpy(&b[24], "NUM", 3);
  }
  void put32(size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
  }
  void put16(size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
  }
  void put_key(size_t at, double key) { std::memcpy(&b[at], &key, 8); }
  // Entry i of a block: child at +0, record at +4, key at +8.
  size_t entry(uint32_t block, int i) const { return block * 512 + 4 + 16 * size_t(i); }
  // (record, key) pairs.
  void leaf(uint32_t block, const std::vector<std::pair<uint32_t, double>>& entries) {
    put32(block * 512, uint32_t(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
      put32(entry(block, int(i)) + 4, entries[i].first);
      put_key(entry(block, int(i)) + 8, entries[i].second);
    }
  }
  // (child, separator) pairs, then the keyless child.
  void inner(uint32_t block, const std::vector<std::pair<uint32_t, double>>& keyed, uint32_t last) {
    put32(block * 512, uint32_t(keyed.size()));
    for (size_t i = 0; i < keyed.size(); ++i) {
      put32(entry(block, int(i)), keyed[i].first);
      put_key(entry(block, int(i)) + 8, keyed[i].second);
    }
    put32(entry(block, int(keyed.size())), last);
  }
};

// Leaves 1 (keys 1 to 3) and 2 (keys 4 and 5) under root 3.
index_bytes sound() {
  index_bytes x(4, 3);
  x.leaf(1, {{1, 1}, {2, 2}, {3, 3}});
  x.leaf(2, {{4, 4}, {5, 5}});
  x.inner(3, {{1, 3}}, 2);
  return x;
}

std::string check(const std::vector<uint8_t>& bytes) {
  ndx_source src = ndx_memory_source("t.ndx", bytes.data(), bytes.size());
  return ndxcheck_line("t.ndx", ndxcheck_index(src, nullptr));
}

TEST(NdxcheckCore, SoundIndexPasses) { EXPECT_EQ(check(sound().b), "t.ndx: ok, 5 entries"); }

TEST(NdxcheckCore, EachFaultIsNamedWhereItLies) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct {
    const char* what;
    std::function<void(index_bytes&)> edit;
    std::string line;
  } cases[] = {
      {"key length 0", [](index_bytes& x) { x.put16(12, 0); },
       "key length 0 outside 1 to 100, block 0"},
      {"key length 101", [](index_bytes& x) { x.put16(12, 101); },
       "key length 101 outside 1 to 100, block 0"},
      {"numeric flag", [](index_bytes& x) { x.put16(16, 2); },
       "numeric flag 2, not 0 or 1, block 0"},
      {"numeric length",
       [](index_bytes& x) {
         x.put16(12, 10);
         x.put16(18, 18);
         x.put16(14, 28);
       },
       "numeric keys of length 10, not 8, block 0"},
      {"group length below the key", [](index_bytes& x) { x.put16(18, 15); },
       "group length 15 below key length 8 + 8, block 0"},
      {"keys past the block", [](index_bytes& x) { x.put16(18, 18); },
       "keys per block 31 of group length 18 do not fit a block (at most 28), block 0"},
      {"keys per block 0", [](index_bytes& x) { x.put16(14, 0); },
       "keys per block 0, fewer than 2, block 0"},
      {"keys per block 1", [](index_bytes& x) { x.put16(14, 1); },
       "keys per block 1, fewer than 2, block 0"},
      {"unterminated", [](index_bytes& x) { std::memset(&x.b[24], 'A', 488); },
       "key expression not terminated, block 0"},
      {"empty expression", [](index_bytes& x) { x.b[24] = 0; }, "key expression empty, block 0"},
      {"root 0", [](index_bytes& x) { x.put32(0, 0); }, "root block 0 is the header, block 0"},
      {"root past the end", [](index_bytes& x) { x.put32(0, 4); },
       "root block 4 at or past the next free block 4, block 0"},
      {"file cut", [](index_bytes& x) { x.b.resize(2000); },
       "file cut short: 2000 bytes, the header counts 4 blocks, block 0"},
      {"no header", [](index_bytes& x) { x.b.resize(100); },
       "file cut short: 100 bytes, no whole header block, block 0"},
      {"key count", [](index_bytes& x) { x.put32(512, 32); },
       "key count 32 above 31 per block, block 1"},
      {"NaN key", [&](index_bytes& x) { x.put_key(x.entry(2, 0) + 8, nan); },
       "key is not a number (NaN), block 2, record 4"},
      {"NaN separator", [&](index_bytes& x) { x.put_key(x.entry(3, 0) + 8, nan); },
       "separator is not a number (NaN), block 3"},
      {"separator", [](index_bytes& x) { x.put_key(x.entry(3, 0) + 8, 2.5); },
       "separator is not the largest key of its subtree, block 3"},
      {"swapped keys",
       [](index_bytes& x) {
         x.leaf(1, {{1, 1}, {3, 3}, {2, 2}});
       },
       "key out of order, block 1, record 2"},
      {"leaf entry with a child", [](index_bytes& x) { x.put32(x.entry(1, 2), 2); },
       "leaf entry with child block 2, block 1, record 3"},
      {"leaf with a trailing child", [](index_bytes& x) { x.put32(x.entry(2, 2), 1); },
       "leaf with trailing child block 1, block 2"},
      {"inner entry with a record", [](index_bytes& x) { x.put32(x.entry(3, 0) + 4, 9); },
       "inner entry with record number 9, block 3"},
      {"more keys than the file's own keys per block",
       [](index_bytes& x) { x.put16(14, 2); },
       "key count 3 above 2 per block, block 1"},
      {"listed twice",
       [](index_bytes& x) {
         x.leaf(1, {{1, 1}, {2, 3}, {2, 3}});
       },
       "record listed twice, block 1, record 2"},
      {"record 0",
       [](index_bytes& x) {
         x.leaf(1, {{1, 1}, {0, 2}, {3, 3}});
       },
       "record number 0, block 1, record 0"},
      {"child past the end",
       [](index_bytes& x) {
         x.inner(3, {{1, 3}}, 7);
       },
       "child block 7 beyond the end of the file (4 blocks), block 3"},
      {"child 0",
       [](index_bytes& x) {
         x.inner(3, {{1, 3}}, 0);
       },
       "child block 0 is the header, block 3"},
      {"shared child",
       [](index_bytes& x) {
         x.inner(3, {{1, 3}}, 1);
       },
       "child block 1 reached twice (a cycle or a shared child), block 3"},
      {"cycle",
       [](index_bytes& x) {
         x.inner(3, {{3, 3}}, 2);
       },
       "child block 3 reached twice (a cycle or a shared child), block 3"},
      {"empty leaf", [](index_bytes& x) { x.put32(2 * 512, 0); },
       "empty leaf below the root, block 2"},
  };
  for (const auto& c : cases) {
    index_bytes x = sound();
    c.edit(x);
    EXPECT_EQ(check(x.b), "t.ndx: " + c.line) << c.what;
  }
}

// What the engine reads and keeps but mkindex never writes: sound, with a
// note line each, the first place and the count; under strict checking
// the first of them is the fault.
TEST(NdxcheckCore, NotesAreSoundUnlessStrict) {
  struct {
    const char* what;
    std::function<void(index_bytes&)> edit;
    std::vector<std::string> notes;
  } cases[] = {
      {"the file's own keys per block",
       [](index_bytes& x) { x.put16(14, 17); },
       {"keys per block 17, mkindex writes 31 for group length 16, block 0"}},
      {"the file's own group length",
       [](index_bytes& x) {
         // Entries of 17 bytes: the sound tree laid out again.
         index_bytes y(4, 3);
         y.put16(18, 17);
         y.put16(14, 29);
         auto put = [&](uint32_t block, int i, uint32_t child, uint32_t record, double key) {
           size_t at = block * 512 + 4 + 17 * size_t(i);
           y.put32(at, child);
           y.put32(at + 4, record);
           y.put_key(at + 8, key);
         };
         y.put32(512, 3);
         for (int i = 0; i < 3; ++i) put(1, i, 0, uint32_t(i + 1), i + 1);
         y.put32(1024, 2);
         for (int i = 0; i < 2; ++i) put(2, i, 0, uint32_t(i + 4), i + 4);
         y.put32(1536, 1);
         put(3, 0, 1, 0, 3);
         y.put32(1536 + 4 + 17, 2);
         x = y;
       },
       {"group length 17, mkindex writes 16 for key length 8, block 0"}},
      {"equal keys out of record order",
       [](index_bytes& x) {
         x.leaf(1, {{1, 1}, {3, 3}, {2, 3}});
         x.leaf(2, {{5, 4}, {4, 4}});
       },
       {"equal keys out of record order, block 1, record 2 (first of 2)"}},
      {"bytes past the counted blocks", [](index_bytes& x) { x.b.resize(4 * 512 + 1); },
       {"file longer than the 4 blocks the header counts: 2049 bytes, block 0"}},
      {"three blocks appended and counted",
       [](index_bytes& x) {
         x.b.resize(7 * 512);
         x.put32(4, 7);
       },
       {"blocks no path reaches: 3 of 6, block 4"}},
  };
  for (const auto& c : cases) {
    index_bytes x = sound();
    c.edit(x);
    ndx_source src = ndx_memory_source("t.ndx", x.b.data(), x.b.size());
    ndx_check_result r = ndxcheck_index(src, nullptr);
    EXPECT_EQ(ndxcheck_line("t.ndx", r), "t.ndx: ok, 5 entries") << c.what;
    std::vector<std::string> want;
    for (const auto& n : c.notes) want.push_back("t.ndx: note: " + n);
    EXPECT_EQ(ndxcheck_note_lines("t.ndx", r), want) << c.what;
    ndx_check_options strict;
    strict.strict = true;
    r = ndxcheck_index(src, nullptr, strict);
    std::string first = c.notes[0].substr(0, c.notes[0].find(" (first of"));
    EXPECT_EQ(ndxcheck_line("t.ndx", r), "t.ndx: " + first) << c.what;
    EXPECT_TRUE(r.notes.empty()) << c.what;
  }
  index_bytes plain = sound();
  EXPECT_TRUE(
      ndxcheck_index(ndx_memory_source("t.ndx", plain.b.data(), plain.b.size()), nullptr)
          .notes.empty());
}

// A 2 GB file (sparse, as a file extended by a seek) whose header counts all
// its 4194304 blocks over an empty root: the note comes from the counts, and
// only the header and the root are read.
TEST(NdxcheckCore, UnreachedBlocksAreCountedNotRead) {
  struct sparse {
    index_bytes head{2, 1};
    uint32_t reads = 0, beyond = 0;
  } file;
  const uint32_t blocks = 1u << 22;
  file.head.put32(4, blocks);
  ndx_source src{"big.ndx", uint64_t(blocks) * 512, &file,
                 [](void* context, uint8_t* buffer, uint32_t block) {
                   auto* f = static_cast<sparse*>(context);
                   ++f->reads;
                   if (block < 2)
                     std::memcpy(buffer, &f->head.b[block * 512], 512);
                   else
                     ++f->beyond;
                 }};
  ndx_check_result r = ndxcheck_index(src, nullptr);
  EXPECT_EQ(ndxcheck_line("big.ndx", r), "big.ndx: ok, 0 entries");
  EXPECT_EQ(ndxcheck_note_lines("big.ndx", r),
            std::vector<std::string>{"big.ndx: note: blocks no path reaches: 4194302 of 4194303, "
                                     "block 2"});
  EXPECT_EQ(file.reads, 2u);
  EXPECT_EQ(file.beyond, 0u);
}

TEST(NdxcheckCore, LeavesAtDifferentDepths) {
  // Root 4 over inner node 3 (no keys: one child, leaf 1) and leaf 2.
  index_bytes x(5, 4);
  x.leaf(1, {{1, 1}, {2, 2}, {3, 3}});
  x.leaf(2, {{4, 4}, {5, 5}});
  x.inner(3, {}, 1);
  x.inner(4, {{3, 3}}, 2);
  EXPECT_EQ(check(x.b), "t.ndx: leaves at different depths (levels 2 and 1), block 2");
  // The same with the leaf under an inner node of its own: one depth.
  index_bytes y(6, 4);
  y.leaf(1, {{1, 1}, {2, 2}, {3, 3}});
  y.leaf(2, {{4, 4}, {5, 5}});
  y.inner(3, {}, 1);
  y.inner(5, {}, 2);
  y.inner(4, {{3, 3}}, 5);
  EXPECT_EQ(check(y.b), "t.ndx: ok, 5 entries");
}

// A chain of inner nodes without keys: 24 levels are the most the engine
// walks, a 25th is refused.
TEST(NdxcheckCore, TwentyFourLevelsAtMost) {
  for (uint32_t levels : {24u, 25u}) {
    index_bytes x(levels + 1, 1);
    for (uint32_t b = 1; b < levels; ++b) x.inner(b, {}, b + 1);
    x.leaf(levels, {{1, 7}});
    EXPECT_EQ(check(x.b),
              levels == 24 ? "t.ndx: ok, 1 entries" : "t.ndx: tree deeper than 24 levels, block 25")
        << levels;
  }
}

// Records moved from the front of the index to its end and back empty
// leaves, which are unlinked, and leave inner nodes with few entries: shapes
// a build never makes. The checker passes them, and finds the one record
// then changed behind the index's back.
TEST(NdxcheckCore, IndexesKeptByRecordChangesPassAgainstTheirTable) {
  testsupport::temp_dir dir;
  const int n = 300;
  std::vector<testsupport::record_spec> records;
  for (int i = 1; i <= n; ++i)
    records.push_back({{std::to_string(i), "c" + std::to_string(i % 17)}});
  const std::string table_path = dir.file("t.dbf"), num = dir.file("num.ndx"),
                    text = dir.file("text.ndx");
  testsupport::write_file(table_path,
                          testsupport::dbf_bytes({{"NUM", 'N', 5}, {"NAME", 'C', 4}}, records));
  workareatest::build_index(table_path, num, "NUM");
  workareatest::build_index(table_path, text, "NAME+STR(NUM,5)");
  int open_before = plat_open_count();
  uint32_t handles_before = memory_usage(TAG_HANDLE).blocks;

  table_handle* table = dbf_open(table_path.c_str(), 0);
  ndx_open(table, num.c_str(), 1);
  ndx_open(table, text.c_str(), 2);
  auto change = [&](int record, int value) {
    char five[6];
    std::snprintf(five, sizeof five, "%5d", value);
    dbf_goto(table, record, dbf_move::RECORD);
    std::memcpy(record_for_write(table), five, 5);
  };
  for (int r = 1; r <= 200; ++r) change(r, 1000 + r);
  for (int r = 260; r <= n; ++r) change(r, -r);
  dbf_goto(table, 1, dbf_move::RECORD);
  dbf_close(table);

  auto check = [&](const std::string& path) {
    index_file file;
    EXPECT_TRUE(file.open(path)) << path;
    table_handle* t = dbf_open(table_path.c_str(), 0);
    ndx_check_result r = ndxcheck_index(file.source(), t);
    dbf_close(t);
    return ndxcheck_line("i", r);
  };
  EXPECT_EQ(check(num), "i: ok, 300 entries");
  EXPECT_EQ(check(text), "i: ok, 300 entries");
  // Leaves of the numeric index were unlinked: its tree reaches fewer blocks
  // than the file holds, which is a note, and the tree shows it.
  {
    index_file file;
    ASSERT_TRUE(file.open(num));
    std::vector<std::string> notes = ndxcheck_note_lines("i", ndxcheck_index(file.source(), nullptr));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].find("i: note: blocks no path reaches: "), 0u) << notes[0];
  }
  {
    index_file file;
    ASSERT_TRUE(file.open(num));
    FILE* out = testsupport::temp_stream();
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(ndxcheck_tree(file.source(), out).sound);
    std::string tree = testsupport::take_text(out);
    size_t reached = 0;
    for (size_t at = 0; (at = tree.find("\nblock ", at)) != std::string::npos; ++at) ++reached;
    EXPECT_LT(reached + 1, testsupport::read_file(num).size() / 512);
  }

  // Record 7's number changed in the table alone.
  auto bytes = testsupport::read_file(table_path);
  size_t at = size_t(bytes[8] | bytes[9] << 8) + 6 * 10 + 1;
  std::memcpy(&bytes[at], "    7", 5);
  testsupport::write_file(table_path, bytes);
  EXPECT_NE(check(num).find("i: key does not match the record, block "), std::string::npos);
  EXPECT_EQ(check(num).substr(check(num).size() - 10), ", record 7");
  EXPECT_NE(check(text).find("key does not match the record"), std::string::npos);

  expr_shutdown();
  ndx_pool_free();
  EXPECT_EQ(plat_open_count(), open_before);
  EXPECT_EQ(memory_usage(TAG_HANDLE).blocks, handles_before);
}

}  // namespace
