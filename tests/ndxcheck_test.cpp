// ndxcheck as a user runs it: on the indexes mkindex writes, on copies of
// them damaged byte by byte, and on its arguments; and never a byte or a
// modification time changed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testsupport/test_support.h"

namespace {

using testsupport::dbf_bytes;
using testsupport::field_spec;
using testsupport::record_spec;
using testsupport::run_result;
using bytes = std::vector<uint8_t>;

// Reads the four bytes low byte first whatever the host's byte order. The index is unchecked, so
// at + 3 must lie inside b.
uint32_t get32(const bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}
// Inverse of get32: overwrites four bytes in place, low byte first, and never grows b. For example
// 1000 is stored as E8 03 00 00.
void put32(bytes& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// A file's bytes and modification time, set first to a time in the past so
// that any write would show.
struct snapshot {
  bytes content;
  std::filesystem::file_time_type mtime;
  bool operator==(const snapshot& o) const = default;
};
snapshot take(const std::string& path) {
  return {testsupport::read_file(path), std::filesystem::last_write_time(path)};
}
// Shifts the file's present time back by about ten years, so it has to run before take(): a
// snapshot taken first would differ from the later one even if the program wrote nothing.
void age(const std::string& path) {
  std::filesystem::last_write_time(
      path, std::filesystem::last_write_time(path) - std::chrono::hours(24 * 365 * 10) -
                std::chrono::nanoseconds(5000));
}

// GoogleTest builds a new fixture object for each test, so each test starts with its own
// directory. Both programs are run with dir.path(), which lets the tests pass bare names such as
// "t.ndx" for files they write through dir.file().
struct Ndxcheck : ::testing::Test {
  testsupport::temp_dir dir;
  run_result ndxcheck(const std::vector<std::string>& args) {
    return testsupport::run_program(NDXCHECK_PATH, args, dir.path());
  }
  // A failed ASSERT_EQ returns only from this helper, and the test that called it carries on. The
  // macro also requires the function to return void.
  void mkindex(const std::vector<std::string>& args) {
    run_result r = testsupport::run_program(MKINDEX_PATH, args, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // Rewrites t.dbf whole and leaves the index files as they were. Tests rely on this to make a
  // table and an index built earlier disagree.
  void table(const std::vector<field_spec>& fields, const std::vector<record_spec>& records) {
    testsupport::write_file(dir.file("t.dbf"), dbf_bytes(fields, records));
  }
  // Runs ndxcheck and checks that none of the files changed.
  run_result check_unchanged(const std::vector<std::string>& args,
                             const std::vector<std::string>& files) {
    std::vector<snapshot> before;
    for (const auto& f : files) {
      age(dir.file(f));
      before.push_back(take(dir.file(f)));
    }
    run_result r = ndxcheck(args);
    for (size_t i = 0; i < files.size(); ++i)
      EXPECT_TRUE(take(dir.file(files[i])) == before[i]) << files[i] << " changed";
    return r;
  }
};

// Equal keys, deleted records, keys of 1 to 100 bytes, numbers and dates;
// the 100-byte keys (four per block) make a tree of many levels.
TEST_F(Ndxcheck, PassesEveryIndexMkindexWrites) {
  const std::vector<field_spec> fields = {
      {"NAME", 'C', 10}, {"LONG", 'C', 100}, {"PRICE", 'N', 8, 2}, {"BORN", 'D', 8}};
  std::vector<record_spec> records;
  const int n = 2000;
  // Since 7919 and 2000 share no factor, i * 7919 % n takes each value from 0 to 1999 once and the
  // LONG keys are distinct, while NAME has only 13 values and so repeats heavily. Prices run from
  // -50.25 to 50.25. The dates are always eight digits and valid: i = 1 gives 19510215. Every
  // eleventh one is blank.
  for (int i = 1; i <= n; ++i) {
    std::string born =
        i % 11 == 0 ? "" : std::to_string(1950 + i % 60) + "0" + std::to_string(1 + i % 9) + "15";
    records.push_back(
        {{"n" + std::to_string(i % 13), std::string(90, 'x') + std::to_string(i * 7919 % n),
          std::to_string(i * 37 % 101 - 50) + ".25", born},
         i % 7 == 0});
  }
  table(fields, records);
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"one.ndx", "LEFT(NAME,1)"}, {"name.ndx", "NAME"}, {"long.ndx", "LONG"},
      {"price.ndx", "PRICE"},      {"born.ndx", "BORN"}, {"mixed.ndx", "UPPER(NAME)+DTOS(BORN)"}};
  std::vector<std::string> args = {"t"}, files = {"t.dbf"};
  for (const auto& k : keys) {
    mkindex({"t", k.first, k.second});
    args.push_back(k.first);
    files.push_back(k.first);
  }
  run_result r = check_unchanged(args, files);
  std::string expected;
  // One line is expected per index, in argument order. Each counts all n records, so the deleted
  // ones (every seventh) must be in the index too.
  for (const auto& k : keys) expected += k.first + ": ok, " + std::to_string(n) + " entries\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // Levels count from 0 at the root. With four keys to a leaf, 2000 entries need at least 500
  // leaves, which is what makes the tree this deep.
  r = ndxcheck({"--tree", "long.ndx"});
  EXPECT_NE(r.out.find("level 5, leaf"), std::string::npos);  // six levels

  // An empty table: the root leaf holds nothing.
  table(fields, {});
  std::filesystem::remove(dir.file("e.ndx"));
  mkindex({"t", "e.ndx", "NAME"});
  r = ndxcheck({"t", "e.ndx"});
  EXPECT_EQ(r.out, "e.ndx: ok, 0 entries\n");
  EXPECT_EQ(r.status, 0);
}

// Damage made by editing the bytes of an index mkindex built over 40 records
// (distinct keys, a root over two leaves), or by changing the table after.
TEST_F(Ndxcheck, ReportsEachDamageWithItsBlockAndRecord) {
  const std::vector<field_spec> fields = {{"NAME", 'C', 10}};
  std::vector<record_spec> records;
  // 7 and 40 share no factor, so the names are n100 to n139, each once, in scattered order: record
  // 1 is n107 and record 40 is n100.
  for (int i = 1; i <= 40; ++i) records.push_back({{"n" + std::to_string(100 + i * 7 % 40)}});
  table(fields, records);
  mkindex({"t", "t.ndx", "NAME"});
  const bytes built = testsupport::read_file(dir.file("t.ndx"));
  const uint32_t root = get32(built, 0);
  const size_t g = 18;  // group length of 10-byte keys
  // Byte offset of group i in a block: a block starts with its four-byte key count, then come the
  // groups, each a child block (4 bytes), a record number (4) and the key (10). For example
  // entry(2, 1) is 1024 + 4 + 18 = 1046, and its key begins at 1054.
  auto entry = [&](uint32_t block, uint32_t i) { return block * 512 + 4 + g * i; };
  const uint32_t leaf = get32(built, entry(root, 0));  // the first leaf
  const uint32_t keys = get32(built, leaf * 512);
  // A leaf's groups have child 0, so a nonzero first child shows that the root is an inner block.
  // Were the root a leaf, the offsets derived from it here would mean nothing.
  ASSERT_NE(get32(built, root * 512 + 4), 0u) << "the root is inner";
  // The cases below edit or name groups 0 to 3 of this leaf, so these must exist.
  ASSERT_GT(keys, 4u);
  // Adding an entry needs a free group. With 27 keys the shifted groups and the four bytes after
  // them end exactly at byte 512 of the block; with 28 they would spill into the next one.
  ASSERT_LT(keys, 28u);
  // Reads from built, never from the damaged copy, so record(i) is the record that stood at
  // position i before the edit.
  auto record = [&](uint32_t i) { return std::to_string(get32(built, entry(leaf, i) + 4)); };
  const std::string at_leaf = ", block " + std::to_string(leaf) + ", record ";
  const std::string blocks = std::to_string(built.size() / 512);

  // Each edit must cause a single fault, because the checker's whole output is compared with the
  // one line given here.
  struct {
    const char* what;
    std::function<void(bytes&)> edit;
    std::string line;
    std::string renamed = "";  // the record whose NAME the table then changes
  } cases[] = {
      {"entry removed",
       [&](bytes& b) {
         // Closes the gap over group 1: the keys - 2 groups after it move down, along with the
         // four bytes that follow the last group. Taking out a middle entry keeps the leaf's
         // largest key, so the separator in the root stays true and only the missing record is
         // reported.
         std::memmove(&b[entry(leaf, 1)], &b[entry(leaf, 2)], g * (keys - 2) + 4);
         put32(b, leaf * 512, keys - 1);
       },
       "record missing from the index, record " + record(1)},
      {"entry added",
       [&](bytes& b) {
         // Moves all the groups up by one and leaves group 0 in place, so groups 0 and 1 become
         // identical. The equal keys are still in order, and the repeated record is the only
         // fault.
         std::memmove(&b[entry(leaf, 1)], &b[entry(leaf, 0)], g * keys + 4);
         put32(b, leaf * 512, keys + 1);
       },
       "record listed twice" + at_leaf + record(0)},
      {"keys swapped",
       [&](bytes& b) {
         // Exchanges groups 0 and 1 whole, so each key keeps its own record. The order breaks at
         // the second position, which now holds what was group 0; hence record(0) in the expected
         // line.
         std::swap_ranges(b.begin() + long(entry(leaf, 0)), b.begin() + long(entry(leaf, 1)),
                          b.begin() + long(entry(leaf, 1)));
       },
       "key out of order" + at_leaf + record(0)},
      {"separator", [&](bytes& b) { b[entry(root, 0) + 8] = 'a'; },
       "separator is not the largest key of its subtree, block " + std::to_string(root)},
      {"record beyond the table", [&](bytes& b) { put32(b, entry(leaf, 2) + 4, 99); },
       "record beyond the table (40 records)" + at_leaf + "99"},
      {"key count", [&](bytes& b) { put32(b, leaf * 512, 60); },
       "key count 60 above 28 per block, block " + std::to_string(leaf)},
      {"child beyond the file", [&](bytes& b) { put32(b, entry(root, 0), 77); },
       "child block 77 beyond the end of the file (" + blocks + " blocks), block " +
           std::to_string(root)},
      {"file cut by a block", [&](bytes& b) { b.resize(b.size() - 512); },
       "file cut short: " + std::to_string(built.size() - 512) + " bytes, the header counts " +
           blocks + " blocks, block 0"},
      {"file cut in its header", [&](bytes& b) { b.resize(300); },
       "file cut short: 300 bytes, no whole header block, block 0"},
      {"record changed after the build", [](bytes&) {},
       "key does not match the record" + at_leaf + record(3), record(3)},
  };
  for (const auto& c : cases) {
    // Every case starts from the sound index, so damage doesn't pile up from one case to the next.
    bytes damaged = built;
    c.edit(damaged);
    testsupport::write_file(dir.file("t.ndx"), damaged);
    std::vector<record_spec> changed = records;
    // Record numbers start at 1 and the vector at 0. Only the table gets the new name; the index
    // still holds the old key.
    if (!c.renamed.empty()) changed[std::stoul(c.renamed) - 1].values[0] = "zz";
    table(fields, changed);
    run_result r = check_unchanged({"t", "t.ndx"}, {"t.dbf", "t.ndx"});
    EXPECT_EQ(r.out, "t.ndx: " + c.line + "\n") << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    // The file alone shows the same fault, after what it could show.
    if (c.renamed.empty() && c.line.find("record missing") == std::string::npos &&
        c.line.find("beyond the table") == std::string::npos) {
      // Without a table, --dump can't tell that a record is missing, out of range or changed, so
      // those cases are left out above.
      r = ndxcheck({"--dump", "t.ndx"});
      EXPECT_EQ(r.status, 1) << c.what;
      const std::string last = "t.ndx: " + c.line + "\n";
      // Guards the subtraction below: on shorter output the unsigned difference would wrap and
      // substr would throw.
      ASSERT_GE(r.out.size(), last.size()) << c.what;
      EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << c.what;
    }
  }
  // A sound index beside a damaged one: both lines, status 1.
  testsupport::write_file(dir.file("t.ndx"), built);
  // The last case left a record renamed to "zz" in t.dbf, so the table must be restored before
  // t.ndx can pass again.
  table(fields, records);
  bytes cut = built;
  // 1000 bytes keep the 512-byte header block whole but cut the second block, so the message can
  // quote the header's block count, unlike the 300-byte case.
  cut.resize(1000);
  testsupport::write_file(dir.file("cut.ndx"), cut);
  run_result r = ndxcheck({"t", "t.ndx", "cut.ndx"});
  EXPECT_EQ(r.out,
            "t.ndx: ok, 40 entries\ncut.ndx: file cut short: 1000 bytes, the header counts " +
                blocks + " blocks, block 0\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(Ndxcheck, ArgumentsAndFilesThatCannotBeRead) {
  table({{"NAME", 'C', 10}}, {{{"a"}}, {{"b"}}});
  mkindex({"t", "t.ndx", "NAME"});
  bytes claiming = dbf_bytes({{"NAME", 'C', 10}}, {{{"a"}}, {{"b"}}});
  // Offset 4 of a DBF header holds the record count. Only two records follow, so the read fails at
  // record 3, as the "long" case expects.
  put32(claiming, 4, 1000);  // more records than the file holds
  testsupport::write_file(dir.file("long.dbf"), claiming);
  // Status 2 stands for bad arguments and files that can't be read, as against 1 for a damaged
  // index. The gone.ndx row shows that an unreadable index doesn't stop the ones after it from
  // being checked, and the T.NDX row that names match in either case but are printed as typed.
  struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // err: a part of it
  } cases[] = {
      {{}, 2, "", "usage: ndxcheck TABLE INDEX..."},
      {{"t"}, 2, "", "an index file expected after the table"},
      {{"--bogus", "t.ndx"}, 2, "", "unknown option --bogus"},
      {{"--dump"}, 2, "", "--dump takes one index file"},
      {{"--tree", "t.ndx", "t.ndx"}, 2, "", "--tree takes one index file"},
      {{"none", "t.ndx"}, 2, "", "ndxcheck: none.dbf: no such table\n"},
      {{"t", "gone.ndx", "t.ndx"},
       2,
       "t.ndx: ok, 2 entries\n",
       "ndxcheck: gone.ndx: No such file or directory\n"},
      {{"t", "."}, 2, "", "ndxcheck: .: Is a directory\n"},
      {{"long", "t.ndx"}, 2, "", "ndxcheck: t.ndx: End of file encountered (table record 3)\n"},
      {{"T", "T.NDX"}, 0, "T.NDX: ok, 2 entries\n", ""},
      {{"--version"}, 0, "ndxcheck 1.0\n", ""},
  };
  for (const auto& c : cases) {
    run_result r = ndxcheck(c.args);
    // The first case has no arguments, so args[0] can't be read for it.
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << what << ": " << r.err;
  }
  run_result help = ndxcheck({"--help"});
  EXPECT_EQ(help.status, 0);
  // Position 0 means the help text opens with the usage line. Asked for, it goes to standard
  // output with status 0; running with no arguments puts it on standard error with status 2.
  EXPECT_EQ(help.out.find("usage: ndxcheck TABLE INDEX...\n"), 0u);
  EXPECT_EQ(help.err, "");
}

TEST_F(Ndxcheck, DumpAndTreeShowKeysAsTheyAre) {
  table({{"NUM", 'N', 4}, {"NAME", 'C', 4}, {"BORN", 'D', 8}},
        {{{"5", "ab", "20000101"}}, {{"3", "a\"", ""}}, {{"7.5", "", "19991231"}}});
  mkindex({"t", "n.ndx", "NUM", "c.ndx", "NAME", "d.ndx", "BORN"});
  // Each entry prints as key, then record number, in key order. Character keys are quoted, padded
  // to the field's width, with an inner quote escaped. Dates are kept as day numbers, and a blank
  // one has a number below the real dates here, so it comes first. The keys per block follow from
  // the sizes: a group is the key plus 8 bytes, and (512 - 8) / 16 gives 31, (512 - 8) / 12 gives
  // 42.
  struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--dump", "n.ndx"},
       "root block 1, next free block 2\n"
       "key length 8, keys per block 31, group length 16, numeric 1\n"
       "key expression \"NUM\"\n"
       "3 2\n5 1\n7.5 3\n"},
      {{"--dump", "c.ndx"},
       "root block 1, next free block 2\n"
       "key length 4, keys per block 42, group length 12, numeric 0\n"
       "key expression \"NAME\"\n"
       "\"    \" 3\n\"a\\\"  \" 2\n\"ab  \" 1\n"},
      {{"--dump", "d.ndx"},
       "root block 1, next free block 2\n"
       "key length 8, keys per block 31, group length 16, numeric 1\n"
       "key expression \"BORN\"\n"
       "1720995 (blank date) 2\n2451544 (1999-12-31) 3\n2451545 (2000-01-01) 1\n"},
      {{"--tree", "n.ndx"},
       "root block 1, next free block 2\n"
       "key length 8, keys per block 31, group length 16, numeric 1\n"
       "key expression \"NUM\"\n"
       "block 1: level 0, leaf, 3 keys\n  3 2\n  5 1\n  7.5 3\n"},
  };
  for (const auto& c : cases) {
    run_result r = ndxcheck(c.args);
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.status, 0) << c.args[1];
  }
  // A tree that split: the root above its two leaves, children in order.
  std::vector<record_spec> many;
  // 32 keys are one more than the 31 a block holds for this key length, just enough to force a
  // split.
  for (int i = 1; i <= 32; ++i) many.push_back({{std::to_string(i), "x", ""}});
  table({{"NUM", 'N', 4}, {"NAME", 'C', 4}, {"BORN", 'D', 8}}, many);
  mkindex({"t", "s.ndx", "NUM"});
  run_result r = ndxcheck({"--tree", "s.ndx"});
  // An inner block has one more child than it has keys: the last child is listed without a largest
  // key. Here 15 separates block 2, with keys 1 to 15, from block 1.
  EXPECT_NE(r.out.find("block 3: level 0, inner, 1 key\n  child 2, largest 15\n  child 1\n"
                       "block 2: level 1, leaf, 15 keys\n  1 1\n"),
            std::string::npos)
      << r.out;
  // The other leaf takes keys 16 to 32, which makes 17, and 15 + 17 accounts for all 32 records.
  EXPECT_NE(r.out.find("block 1: level 1, leaf, 17 keys\n  16 16\n"), std::string::npos) << r.out;
}

}  // namespace
