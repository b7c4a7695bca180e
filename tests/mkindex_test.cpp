// mkindex as a user runs it: arguments, standard output, exit status and the
// bytes of the files it leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using testsupport::dbf_bytes;
using testsupport::field_spec;
using testsupport::record_spec;
using testsupport::run_result;

const std::vector<field_spec> FIELDS = {{"NAME", 'C', 10}, {"PRICE", 'N', 8, 2}, {"BORN", 'D', 8}};

std::vector<record_spec> records(int n) {
  std::vector<record_spec> r;
  for (int i = 1; i <= n; ++i)
    r.push_back({{"name" + std::to_string(i % 7), std::to_string(i * 3 % 11) + ".50", "19900115"},
                 i % 5 == 0});
  return r;
}

struct Mkindex : ::testing::Test {
  testsupport::temp_dir dir;
  run_result run(const std::vector<std::string>& args) {
    return testsupport::run_program(MKINDEX_PATH, args, dir.path());
  }
  void table(const std::string& name, const std::vector<uint8_t>& bytes) {
    testsupport::write_file(dir.file(name), bytes);
  }
};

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
    std::string counts;
  } cases[] = {{0, ""}, {24, ""}, {25, "25 "}, {60, "25 50 "}};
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
  testsupport::write_file(dir.file("x.ndx"), {1});
  run_result r = run({"funds", "X.NDX", "NAME"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "dbf=funds\ncreating index file:X.NDX, key=NAME\n"
                   "  X.NDX index already exists. Cannot create.\n25 \n");
}

TEST_F(Mkindex, BrokenTablesReportedThroughTheErrorReport) {
  auto good = dbf_bytes(FIELDS, records(3));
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
    EXPECT_EQ(r.out, "dbf=t\n" + c.error) << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_FALSE(testsupport::file_exists(dir.file("x.ndx"))) << c.what;
    EXPECT_EQ(testsupport::read_file(dir.file("t.dbf")), c.bytes) << c.what;
  }
}

}  // namespace
