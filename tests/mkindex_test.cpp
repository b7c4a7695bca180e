// mkindex as a user runs it: arguments, standard output, exit status and the
// bytes of the files it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/program_fixture.h"
#include "testsupport/test_support.h"

#ifndef __has_feature
// Runs the built mkindex program on small tables and checks its printed lines, its exit status and
// the bytes of the index files, down to their block layout. Tables are composed in memory with
// dbf_bytes and stored in the fixture's folder, which is also handed to each run. Files stay in
// that folder between the runs of one test, and mkindex skips an index that already exists, so
// loops delete their index files before they run the program again. Standard output is compared
// exactly in many places, while advice meant for a person is looked for on standard error.
#define __has_feature(x) 0
#endif

namespace {

using testsupport::dbf_bytes;
using testsupport::field_spec;
using testsupport::record_spec;
using testsupport::run_result;

using program_fixture::FIELDS;
using program_fixture::records;

// After every list of the index files a run leaves incomplete.
const std::string REBUILD_HINT =
    "mkindex: or build them anew in place: mkindex --rebuild TABLE INDEX... (from the key stored "
    "in each), or mkindex --replace TABLE INDEX KEY\n";

// GoogleTest constructs a new fixture object for each test, so no test sees another's files.
// Within one test the folder persists from run to run.
struct Mkindex : ::testing::Test {
  testsupport::temp_dir dir;
  run_result run(const std::vector<std::string>& args) {
    return testsupport::run_program(MKINDEX_PATH, args, dir.path());
  }
  void table(const std::string& name, const std::vector<uint8_t>& bytes) {
    testsupport::write_file(dir.file(name), bytes);
  }
};

// The number printed is argc, which includes the program's own name. A valid call has a table and
// at least one pair of index and key, so argc is even and not below 4.
TEST_F(Mkindex, WrongArgumentCount) {
  struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{}, "argc=1?\n"},
      {{"t", "x.ndx"}, "argc=3?\n"},
      {{"t", "x.ndx", "NAME", "y.ndx"}, "argc=5?\n"},
      {{"t"}, "argc=2?\n"},
  };
  for (const auto& c : cases) {
    run_result r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 1);
  }
}

// The extension is appended to whatever was given, so "t.dbf" is looked up as t.dbf.dbf and is
// missing although t.dbf exists. The run ends before the first index is announced or created.
TEST_F(Mkindex, MissingTable) {
  table("t.dbf", dbf_bytes(FIELDS, records(1)));
  struct {
    std::string table, out;
  } cases[] = {
      {"none", "dbf=none\n  none.dbf data file missing. Cannot create index.\n"},
      {"t.dbf", "dbf=t.dbf\n  t.dbf.dbf data file missing. Cannot create index.\n"},
  };
  for (const auto& c : cases) {
    run_result r = run({c.table, "x.ndx", "NAME"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(testsupport::file_exists(dir.file("x.ndx")));
  }
}

TEST_F(Mkindex, RunningCountOverEveryRecordWithExistingIndexSkipped) {
  struct {
    int records;
    // A number is printed after each 25 records: none for 24 records, one for exactly 25, and for
    // 60 the last is 50. The line is ended even when it is empty.
    std::string counts;
  } cases[] = {{0, ""}, {24, ""}, {25, "25 "}, {60, "25 50 "}};
  // These four bytes are no valid index, so finding them unchanged shows that the program left the
  // existing file alone.
  const std::vector<uint8_t> existing = {'k', 'e', 'e', 'p'};
  for (const auto& c : cases) {
    auto bytes = dbf_bytes(FIELDS, records(c.records));
    table("t.dbf", bytes);
    testsupport::write_file(dir.file("x.ndx"), existing);
    run_result r = run({"t", "x.ndx", "NAME"});
    EXPECT_EQ(r.out, "dbf=t\ncreating index file:x.ndx, key=NAME\n"
                     "  x.ndx index already exists. Cannot create.\n" +
                         c.counts + "\n")
        << c.records;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(testsupport::read_file(dir.file("x.ndx")), existing);
    EXPECT_EQ(testsupport::read_file(dir.file("t.dbf")), bytes);
  }
}

TEST_F(Mkindex, TableFoundIgnoringCase) {
  table("FUNDS.DBF", dbf_bytes(FIELDS, records(30)));
  // The file is stored as x.ndx and asked for as X.NDX. It must be recognised as existing, and the
  // messages repeat the spelling from the command line, not the one in the folder.
  testsupport::write_file(dir.file("x.ndx"), {1});
  run_result r = run({"funds", "X.NDX", "NAME"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "dbf=funds\ncreating index file:X.NDX, key=NAME\n"
                   "  X.NDX index already exists. Cannot create.\n25 \n");
}

TEST_F(Mkindex, BrokenTablesReportedThroughTheErrorReport) {
  auto good = dbf_bytes(FIELDS, records(3));
  // Each case spoils one thing in a good table. 40 bytes end inside the first field description,
  // which starts at byte 32; 32 + 96 is the place behind three descriptions of 32 bytes, where the
  // terminator belongs.
  struct {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string error;
  } cases[] = {
      {"not dBASE III", [&] { auto b = good; b[0] = 0x30; return b; }(),
       "Error: Not a dBASE III table\n"},
      {"short file", std::vector<uint8_t>(good.begin(), good.begin() + 40),
       "Error: End of file encountered\n"},
      {"no terminator", [&] { auto b = good; b[32 + 96] = 'x'; return b; }(),
       "Error: Table header is damaged: field list not terminated\n"},
  };
  for (const auto& c : cases) {
    table("t.dbf", c.bytes);
    run_result r = run({"t", "x.ndx", "NAME"});
    // No line about creating an index comes before the error: the table is opened and its header
    // checked before the first pair is handled.
    EXPECT_EQ(r.out, "dbf=t\n" + c.error) << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_FALSE(testsupport::file_exists(dir.file("x.ndx"))) << c.what;
    EXPECT_EQ(testsupport::read_file(dir.file("t.dbf")), c.bytes) << c.what;
  }
}

TEST_F(Mkindex, ThreeNumericRecordsGiveTheExactFile) {
  table("t.dbf", dbf_bytes({{"NUM", 'N', 4}}, {{{"5"}}, {{"3"}}, {{"7"}}}));
  run_result r = run({"t", "t.ndx", "NUM"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "dbf=t\ncreating index file:t.ndx, key=NUM\n\n");
  // Two blocks of 512 bytes: the header and a single leaf. Bytes not set below must be zero in the
  // file as well.
  std::vector<uint8_t> expected(1024, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    // Numbers in the file have their lowest byte first, and writing them byte by byte gives that
    // order on any host.
    for (size_t i = 0; i < 4; ++i) expected[at + i] = uint8_t(v >> (8 * i));
  };
  put32(0, 1);           // root
  put32(4, 2);           // next free block
  expected[12] = 8;      // key length
  // An entry takes 4 bytes for the child, 4 for the record number and 8 for the key, 16 together.
  // After the 4-byte count a block has 508 bytes left, which is room for 31 whole entries.
  expected[14] = 31;     // keys per block
  expected[16] = 1;      // numeric
  expected[18] = 16;     // group length
  std::memcpy(&expected[24], "NUM", 3);
  // The leaf starts with the number of keys it holds.
  put32(512, 3);
  // Entries follow the order of the keys, not of the records: the value 3 stands in record 2, 5 in
  // record 1 and 7 in record 3.
  const std::pair<uint32_t, double> entries[] = {{2, 3.0}, {1, 5.0}, {3, 7.0}};
  for (size_t i = 0; i < 3; ++i) {
    // Entries begin right after the count, at 516, 532 and 548. The first four bytes of each stay
    // zero because a leaf has no children.
    size_t at = 516 + 16 * i;
    put32(at + 4, entries[i].first);
    std::memcpy(&expected[at + 8], &entries[i].second, 8);
  }
  EXPECT_EQ(testsupport::read_file(dir.file("t.ndx")), expected);
}

TEST_F(Mkindex, KeysWithoutALayoutAreRefusedBeforeTheirFile) {
  table("t.dbf", dbf_bytes({{"NAME", 'C', 10}, {"OK", 'L', 1}}, {{{"a", "T"}}}));
  // A valid first pair precedes the bad key, so the test sees both what happens to the bad pair's
  // file and what becomes of an index that was already created. Logical results count as a type
  // mismatch, and so does an empty key.
  struct {
    std::string key, error;
  } cases[] = {
      {"NOSUCH", "Error: Field not found\n"},
      {"NAME+1", "Error: Data type mismatch\n"},
      {"", "Error: Data type mismatch\n"},
      {"OK", "Error: Data type mismatch\n"},
      {"NAME = 'a'", "Error: Data type mismatch\n"},
      {"UPPER(NAME", "Error: Parenthesis not closed\n"},
  };
  for (const auto& c : cases) {
    // Left over from the previous round, this file would be skipped with a message that is not in
    // the expected output.
    std::filesystem::remove(dir.file("first.ndx"));
    run_result r = run({"t", "first.ndx", "NAME", "x.ndx", c.key});
    EXPECT_EQ(r.out, "dbf=t\ncreating index file:first.ndx, key=NAME\n"
                     "creating index file:x.ndx, key=" + c.key + "\n" + c.error)
        << c.key;
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(testsupport::file_exists(dir.file("x.ndx"))) << c.key;
    // The earlier pair's index stays, created but not filled.
    EXPECT_EQ(testsupport::read_file(dir.file("first.ndx")).size(), 1024u) << c.key;
  }
}

TEST_F(Mkindex, KeyLengthOutOfRange) {
  table("t.dbf", dbf_bytes({{"NAME", 'C', 60}}, {{{"a"}}}));
  // The key would be 60 + 60 = 120 characters, above the limit of 100. The error comes before the
  // file is created.
  run_result r = run({"t", "x.ndx", "NAME+NAME"});
  EXPECT_EQ(r.out, "dbf=t\ncreating index file:x.ndx, key=NAME+NAME\n"
                   "Error: Index key length out of range\nMessage: x.ndx\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(testsupport::file_exists(dir.file("x.ndx")));
  // On an empty table the key is evaluated on a blank record: trimmed, it is
  // empty.
  table("e.dbf", dbf_bytes({{"NAME", 'C', 10}}, {}));
  r = run({"e", "y.ndx", "TRIM(NAME)"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Error: Index key length out of range\nMessage: y.ndx\n"), std::string::npos);
}

TEST_F(Mkindex, TenPairsFindNoSlotForTheTenth) {
  table("t.dbf", dbf_bytes(FIELDS, records(30)));
  std::vector<std::string> args = {"t"};
  std::string expected = "dbf=t\n";
  // The tenth file is created before the lack of a slot is noticed, so ten files of two blocks
  // each remain although the run fails. A change to the number of slots changes this test.
  for (int i = 1; i <= 10; ++i) {
    args.push_back("i" + std::to_string(i) + ".ndx");
    args.push_back("NAME");
    expected += "creating index file:i" + std::to_string(i) + ".ndx, key=NAME\n";
  }
  expected += "Error: No free index slot\nMessage: i10.ndx\n";
  run_result r = run(args);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.status, 1);
  for (int i = 1; i <= 10; ++i)
    EXPECT_EQ(testsupport::read_file(dir.file("i" + std::to_string(i) + ".ndx")).size(), 1024u);
}

TEST_F(Mkindex, SameIndexTwiceAndEveryKeyKind) {
  auto bytes = dbf_bytes(FIELDS, records(60));
  table("t.dbf", bytes);
  // The first pair creates n.ndx, so the second finds it existing and is skipped like any older
  // file, without making the run fail. The remaining pairs cover a number, a date and a text put
  // together from two fields.
  run_result r = run({"t", "n.ndx", "NAME", "n.ndx", "PRICE", "p.ndx", "PRICE", "b.ndx", "BORN",
                      "u.ndx", "UPPER(NAME)+STR(PRICE,8,2)"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "dbf=t\ncreating index file:n.ndx, key=NAME\n"
            "creating index file:n.ndx, key=PRICE\n  n.ndx index already exists. Cannot create.\n"
            "creating index file:p.ndx, key=PRICE\ncreating index file:b.ndx, key=BORN\n"
            "creating index file:u.ndx, key=UPPER(NAME)+STR(PRICE,8,2)\n25 50 \n");
  EXPECT_EQ(testsupport::read_file(dir.file("t.dbf")), bytes);
  // The numeric index of 60 keys has split: its root moved.
  auto p = testsupport::read_file(dir.file("p.ndx"));
  // The first four bytes hold the block number of the root. 60 keys do not fit in one leaf of 31,
  // so the root can no longer be block 1.
  EXPECT_NE(p[0], 1);
  EXPECT_EQ(p.size() % 512, 0u);
}

TEST_F(Mkindex, TableWithMemoFileFoundIgnoringCase) {
  table("m.dbf", dbf_bytes({{"NAME", 'C', 4}, {"NOTES", 'M', 10}}, {{{"ab", "1"}}}, 0x83));
  testsupport::write_file(dir.file("m.dbt"), std::vector<uint8_t>(512, 0));
  run_result r = run({"m", "x.ndx", "NAME"});
  EXPECT_EQ(r.status, 0) << r.out;
  // With the memo file gone the table must not open. The index is removed as well, so the second
  // run starts from the same state as the first apart from that one file.
  std::filesystem::remove(dir.file("m.dbt"));
  std::filesystem::remove(dir.file("x.ndx"));
  r = run({"m", "x.ndx", "NAME"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Message: "), std::string::npos) << r.out;
  // The message spells the extension in upper case while the file was stored in lower case, so the
  // successful first run needed a lookup that ignores case.
  EXPECT_NE(r.out.find(".DBT"), std::string::npos) << r.out;
}

// The index name is taken only when nothing is there: a dangling symbolic
// link counts as an existing file, and its target is never created.
TEST_F(Mkindex, CreateNeverTakesOverAnExistingName) {
  table("t.dbf", dbf_bytes(FIELDS, records(3)));
  std::error_code linked;
  // A relative target is resolved from the folder of the link, so gone.ndx would lie next to
  // x.ndx. Creating a file through the link would make it appear there, which the test rules out
  // below.
  std::filesystem::create_symlink("gone.ndx", dir.file("x.ndx"), linked);
  if (linked) GTEST_SKIP() << "no symbolic links here (on Windows they need a privilege)";
  run_result r = run({"t", "x.ndx", "NAME", "y.ndx", "NAME"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "dbf=t\ncreating index file:x.ndx, key=NAME\n"
                   "  x.ndx index already exists. Cannot create.\n"
                   "creating index file:y.ndx, key=NAME\n\n");
  EXPECT_FALSE(testsupport::file_exists(dir.file("gone.ndx")));
  EXPECT_EQ(testsupport::read_file(dir.file("y.ndx")).size(), 1024u);
}

// A header that counts more records than the file holds: the build stops
// with the end-of-file error at the first missing record, whatever the key
// reads, and the index lists just the records the file holds.
TEST_F(Mkindex, RecordsBeyondTheFileAreNeverIndexed) {
  auto whole = dbf_bytes(FIELDS, records(3));
  // Returns the good table with another record count in its header, bytes 4 to 7 with the lowest
  // first, and with cut bytes taken off its end. The records themselves remain as they were.
  auto claiming = [&](uint32_t count, size_t cut) {
    auto b = whole;
    for (size_t i = 0; i < 4; ++i) b[4 + i] = uint8_t(count >> (8 * i));
    b.resize(b.size() - cut);
    return b;
  };
  // One flag byte in front of the three fields, 27 bytes in all; half of it, rounded down, is 13.
  const size_t record = 1 + 10 + 8 + 8;
  struct {
    std::vector<uint8_t> bytes;
    std::vector<std::string> keys;
  } cases[] = {
      {claiming(1000, 0), {"RECNO()"}},
      {claiming(0x7FFFFFFF, 0), {"RECNO()"}},
      {claiming(1000, 0), {"'constant'"}},
      {claiming(1000, 0), {"NAME"}},
      {claiming(1000, 0), {"RECNO()", "NAME"}},
      {claiming(3, 0) /* a record cut short */, {"RECNO()"}},
  };
  // The last case gets its bytes here. The header counts four records; the last 13 bytes are
  // dropped and 13 others put in their place, so the file is as long as the three-record table and
  // has no room for a whole fourth record. The key is RECNO(), so the changed field contents do
  // not affect the index.
  cases[5].bytes = claiming(4, record / 2);
  cases[5].bytes.insert(cases[5].bytes.end(), whole.end() - long(record / 2) - 1, whole.end() - 1);
  for (auto& c : cases) {
    // The same keys over the records the file holds give the reference.
    std::vector<std::string> args = {"t"};
    for (size_t i = 0; i < c.keys.size(); ++i) {
      args.push_back("i" + std::to_string(i) + ".ndx");
      args.push_back(c.keys[i]);
    }
    // The index names stand at the odd positions of args, after the table name and before their
    // keys.
    for (size_t i = 0; i < c.keys.size(); ++i) std::filesystem::remove(dir.file(args[1 + 2 * i]));
    table("t.dbf", whole);
    // Without a good reference the comparison below would mean nothing, so a failure here ends the
    // test.
    ASSERT_EQ(run(args).status, 0);
    std::vector<std::vector<uint8_t>> reference;
    for (size_t i = 0; i < c.keys.size(); ++i) {
      reference.push_back(testsupport::read_file(dir.file(args[1 + 2 * i])));
      // The second run has to create these files again; if they stayed, it would skip them and the
      // comparison would succeed without testing anything.
      std::filesystem::remove(dir.file(args[1 + 2 * i]));
    }
    table("t.dbf", c.bytes);
    run_result r = run(args);
    EXPECT_EQ(r.status, 1) << c.keys[0];
    // The leading line feed ends the line of the running count, so the report starts on a line of
    // its own.
    const std::string error = "\nError: End of file encountered\n";
    // The sizes are unsigned. If the output were shorter than the error text, the subtraction
    // below would wrap to a huge position and substr would throw.
    ASSERT_GE(r.out.size(), error.size());
    EXPECT_EQ(r.out.substr(r.out.size() - error.size()), error) << r.out;
    for (size_t i = 0; i < c.keys.size(); ++i)
      EXPECT_EQ(testsupport::read_file(dir.file(args[1 + 2 * i])), reference[i]) << c.keys[i];
  }
}

// Text after a complete key expression: the key is built on the expression
// and the whole text is stored, as ever; a person is told on standard error.
TEST_F(Mkindex, UnusedKeyTextIsNamedOnStandardError) {
  table("t.dbf", dbf_bytes(FIELDS, records(3)));
  // Only text that remains after a complete expression is named, and it is quoted without the
  // blanks around it. Trailing blanks alone give no message.
  struct {
    std::string key, hint;
  } cases[] = {
      {"NAME PRICE", "\"PRICE\" was not used: the keys are \"NAME\""},
      {"UPPER(NAME)  ,BORN ", "\",BORN\" was not used: the keys are \"UPPER(NAME)\""},
      {"NAME  ", ""},
      {"NAME", ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir.file("j.ndx"));
    run_result r = run({"t", "j.ndx", c.key});
    EXPECT_EQ(r.status, 0) << c.key;
    EXPECT_EQ(r.out, "dbf=t\ncreating index file:j.ndx, key=" + c.key + "\n\n");
    if (c.hint.empty()) {
      EXPECT_EQ(r.err, "") << c.key;
    } else {
      EXPECT_NE(r.err.find(c.hint), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    auto index = testsupport::read_file(dir.file("j.ndx"));
    // The key text starts at byte 24 of the header and ends with a zero byte. It is stored as
    // typed, including the unused part and any trailing blanks.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&index[24])), c.key);
  }
}

// STR writes a negative zero with its sign: a field holding -0.00, and the
// negation of a zero or blank field.
TEST_F(Mkindex, NegativeZeroKeepsItsSignInTextKeys) {
  table("t.dbf", dbf_bytes({{"PRICE", 'N', 5, 2}}, {{{"-0.00"}}, {{""}}, {{"1.00"}}}));
  // A blank field counts as 0, so negating it gives a negative zero, while negating -0.00 gives a
  // plain one. The sign is kept even when no decimals are asked for: " -0" at width 3.
  struct {
    std::string key;
    std::vector<std::string> texts;  // in record order
  } cases[] = {
      {"STR(PRICE,5,2)", {"-0.00", " 0.00", " 1.00"}},
      {"STR(-PRICE,5,2)", {" 0.00", "-0.00", "-1.00"}},
      {"STR(-PRICE,3)", {"  0", " -0", " -1"}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir.file("s.ndx"));
    ASSERT_EQ(run({"t", "s.ndx", c.key}).status, 0) << c.key;
    auto index = testsupport::read_file(dir.file("s.ndx"));
    // Only the part after the header is searched, since the header also holds text.
    std::string leaf(index.begin() + 512, index.end());
    for (size_t i = 0; i < c.texts.size(); ++i) {
      // An entry: child, record number, then the key bytes.
      std::string entry(4, '\0');
      // The record number's lowest byte comes first and the numbers here are at most 3, so one
      // byte and three zeros are enough.
      entry += char(i + 1);
      entry += std::string(3, '\0') + c.texts[i];
      // The entry is searched for, not read from a fixed place, because the leaf is sorted by key
      // and so does not follow the order of the records.
      EXPECT_NE(leaf.find(entry), std::string::npos) << c.key << " record " << i + 1;
    }
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !__has_feature(address_sanitizer)
// Whatever the memory at hand, a run ends with status 0 or, after the
// report of the error, 1: never an abort.
TEST_F(Mkindex, AnyAddressSpaceLimitEndsInStatusZeroOrOne) {
#ifdef _WIN32
  GTEST_SKIP() << "a run's address space is limited on POSIX only";
#endif
  // Multiplying by 7919 modulo 50021 scatters the names and gives no name twice within 50000
  // records, so keys arrive out of order and the index has to grow throughout.
  std::vector<record_spec> many;
  for (int i = 0; i < 50000; ++i)
    many.push_back({{"n" + std::to_string(i * 7919 % 50021), std::to_string(i % 977) + ".25",
                     "19900115"}});
  table("t.dbf", dbf_bytes(FIELDS, many));
  // One index alone and then four at once, so that memory runs out at different points of the
  // work.
  const std::vector<std::vector<std::string>> runs = {
      {"t", "a.ndx", "NAME"},
      {"t", "a.ndx", "NAME", "b.ndx", "PRICE", "c.ndx", "BORN", "d.ndx", "UPPER(NAME)+DTOS(BORN)"}};
  for (const auto& args : runs) {
    // Shifting by 20 turns megabytes into bytes. The steps of one megabyte move the point of
    // failure from the start of the program to runs that may complete.
    for (uint64_t mb = 4; mb <= 64; ++mb) {
      for (const char* f : {"a.ndx", "b.ndx", "c.ndx", "d.ndx"}) std::filesystem::remove(dir.file(f));
      run_result r = testsupport::run_program(MKINDEX_PATH, args, dir.path(), mb << 20);
      EXPECT_TRUE(r.status == 0 || r.status == 1)
          << args.size() << " args, " << mb << " MB: status " << r.status << "\n" << r.err;
      // The report about memory is demanded only if the program got far enough to print its first
      // line; below that, status 1 alone is accepted.
      if (r.status == 1 && r.out.find("dbf=t\n") == 0) {
        EXPECT_NE(r.out.find("Error: Insufficient memory\n"), std::string::npos) << r.out;
      }
      // C++ runtimes commonly print this word when an exception is not caught, so it must not show
      // up.
      EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
    }
  }
}
#endif

// A key whose value changes type from one record to the next is an error
// on the record where it changes, also with several indexes at once.
TEST_F(Mkindex, KeyOfAnotherTypeThanOnTheFirstRecordIsAnError) {
  table("t.dbf", dbf_bytes(FIELDS, records(5)));
  // The first record settles the type of a key. With RECNO()<2 record 1 gives a text and record 2
  // a number, so the error names record 2. In the last case the index that fails is the second
  // one, so the message has to name b.ndx and not a.ndx.
  struct {
    std::vector<std::string> args;
    std::string index;
    int record;
  } cases[] = {
      {{"t", "a.ndx", "IIF(RECNO()<2, NAME, PRICE)"}, "a.ndx", 2},
      {{"t", "a.ndx", "IIF(RECNO()<4, BORN, NAME)"}, "a.ndx", 4},
      {{"t", "a.ndx", "NAME", "b.ndx", "IIF(RECNO()<3, PRICE, NAME)"}, "b.ndx", 3},
  };
  for (const auto& c : cases) {
    for (const char* f : {"a.ndx", "b.ndx"}) std::filesystem::remove(dir.file(f));
    run_result r = run(c.args);
    EXPECT_EQ(r.status, 1);
    const std::string error = "\nError: Data type mismatch\nMessage: " + c.index + "\n";
    ASSERT_GE(r.out.size(), error.size());
    EXPECT_EQ(r.out.substr(r.out.size() - error.size()), error) << r.out;
    EXPECT_NE(r.err.find("on record " + std::to_string(c.record) + " the key of " + c.index),
              std::string::npos)
        << r.err;
  }
}

// After an error, standard output has the report alone; standard error a
// line a person can act on and the index files left incomplete.
TEST_F(Mkindex, HintsAfterAnErrorGoToStandardError) {
  table("t.dbf", dbf_bytes(FIELDS, records(3)));
  struct {
    std::string key, error, hint;
  } cases[] = {
      {"NOSUCH", "Error: Field not found\n",
       "mkindex: no field is named NOSUCH; the table's fields are NAME, PRICE, BORN\n"},
      {"SPACE(101)", "Error: Index key length out of range\nMessage: x.ndx\n",
       "mkindex: the key of x.ndx is 101 characters long on the first record; a character key "
       "must be 1 to 100 characters\n"},
      {"PRICE > 1", "Error: Data type mismatch\n",
       "mkindex: the key of x.ndx gave a logical value; a key must give a text, a number or a "
       "date\n"},
  };
  for (const auto& c : cases) {
    for (const char* f : {"first.ndx", "x.ndx"}) std::filesystem::remove(dir.file(f));
    run_result r = run({"t", "first.ndx", "NAME", "x.ndx", c.key});
    EXPECT_EQ(r.out, "dbf=t\ncreating index file:first.ndx, key=NAME\n"
                     "creating index file:x.ndx, key=" + c.key + "\n" + c.error);
    EXPECT_EQ(r.err, c.hint +
                         "mkindex: these index files are incomplete, delete them before running "
                         "mkindex again:\nfirst.ndx\n" + REBUILD_HINT);
  }
}

TEST_F(Mkindex, HelpAndVersionAsTheOnlyArgument) {
  run_result help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: mkindex TABLE INDEX KEY [INDEX KEY ...]\n", 0), 0u) << help.out;
  run_result version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("mkindex ", 0), 0u);
  EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1);
  // The two options are recognised only in their long form and only when they stand alone;
  // otherwise they are counted as ordinary arguments and the count is wrong.
  EXPECT_EQ(run({"-h"}).out, "argc=2?\n");
  EXPECT_EQ(run({"--help", "x"}).out, "argc=3?\n");
  // None of the runs above may leave a file behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Interrupted, mkindex lists the index files it leaves incomplete and exits
// with 128 + the signal's number; the files stay. The second key goes through
// the parser on every record, so that the build lasts long enough for the
// signal to come during it.
TEST_F(Mkindex, AnInterruptListsTheIncompleteFiles) {
#ifdef _WIN32
  GTEST_SKIP() << "signals are POSIX's; a test cannot press Ctrl+C on a Windows console";
#else
  std::vector<record_spec> many;
  for (int i = 0; i < 200000; ++i) many.push_back({{"n" + std::to_string(i % 9973), "1.00", ""}});
  table("t.dbf", dbf_bytes(FIELDS, many));
  int interrupted = 0;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    for (const char* f : {"a.ndx", "b.ndx"}) std::filesystem::remove(dir.file(f));
    testsupport::run_result r = testsupport::run_program_until(
        MKINDEX_PATH, {"t", "a.ndx", "NAME", "b.ndx", "UPPER(NAME)+STR(PRICE,10,2)+NAME"},
        dir.path(), dir.file("b.ndx"),
        signal_number);
    if (r.status == 0) continue;  // done before the signal came: nothing to see
    ++interrupted;
    EXPECT_EQ(r.status, 128 + signal_number) << r.err;
    EXPECT_EQ(r.err,
              "mkindex: interrupted; these index files are incomplete, delete them before "
              "running mkindex again:\na.ndx\nb.ndx\n" + REBUILD_HINT);
    EXPECT_TRUE(testsupport::file_exists(dir.file("a.ndx")));
    EXPECT_TRUE(testsupport::file_exists(dir.file("b.ndx")));
  }
  EXPECT_GT(interrupted, 0) << "every run ended before its signal";
#endif
}

// On a terminal the running count is one line rewritten in place.
TEST_F(Mkindex, OnATerminalOneProgressLine) {
#ifdef _WIN32
  GTEST_SKIP() << "the terminal is a POSIX pseudo-terminal";
#endif
  std::vector<record_spec> many;
  for (int i = 0; i < 100000; ++i) many.push_back({{"n" + std::to_string(i % 9973), "1.00", ""}});
  table("t.dbf", dbf_bytes(FIELDS, many));
  run_result r;
  try {
    r = testsupport::run_program_on_terminal(MKINDEX_PATH, {"t", "a.ndx", "NAME"}, dir.path());
  } catch (const testsupport::no_terminal&) {
    GTEST_SKIP() << "this machine gives no pseudo-terminal";
  }
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string head = "dbf=t\r\ncreating index file:a.ndx, key=NAME\r\n";
  ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
  std::string line = r.out.substr(head.size());
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line, ended once";
  EXPECT_EQ(line.rfind('\r'), line.size() - 2);  // the terminal's "\r\n"
  EXPECT_NE(line.find("\revaluating keys: 100000 of 100000 records, 100%, "), std::string::npos)
      << line;
  EXPECT_NE(line.find("\rdone: 100000 records, 1 index file, "), std::string::npos) << line;
  EXPECT_EQ(line.find("25 50 "), std::string::npos);
}

}  // namespace
