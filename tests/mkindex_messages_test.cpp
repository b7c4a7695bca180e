// What mkindex tells a person and how a run ends whatever happens around it:
// hints on standard error beside the exact standard output, a closed
// standard output, signals, the progress line and the running count, and
// keys that are not numbers. The built program is run as a user runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "indexer/mkindex_run.h"
#include "tests/in_process_run.h"
#include "testsupport/test_support.h"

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

// The table's bytes with its header counting `count` records.
std::vector<uint8_t> counting(std::vector<uint8_t> bytes, uint32_t count) {
  for (size_t i = 0; i < 4; ++i) bytes[4 + i] = uint8_t(count >> (8 * i));
  return bytes;
}

struct Messages : ::testing::Test {
  testsupport::temp_dir dir;
  run_result run(const std::vector<std::string>& args) {
    return testsupport::run_program(MKINDEX_PATH, args, dir.path());
  }
  void table(const std::string& name, const std::vector<uint8_t>& bytes) {
    testsupport::write_file(dir.file(name), bytes);
  }
  void remove(const std::vector<std::string>& names) {
    for (const auto& n : names) std::filesystem::remove(dir.file(n));
  }
};

// A header count of 2^31 or more is as large as it reads: the run ends at
// the first record the file does not hold, as with a count one past the
// file's records, never as an empty table.
TEST_F(Messages, AHugeRecordCountEndsAtTheFirstMissingRecord) {
  const auto whole = dbf_bytes(FIELDS, records(1000));
  const std::vector<std::string> args = {"t", "a.ndx", "NAME", "b.ndx", "PRICE"};
  table("t.dbf", counting(whole, 1001));
  run_result reference = run(args);
  ASSERT_EQ(reference.status, 1) << reference.out;
  ASSERT_NE(reference.out.find("975 1000 Error: End of file encountered\n"), std::string::npos)
      << reference.out;
  auto a = testsupport::read_file(dir.file("a.ndx")), b = testsupport::read_file(dir.file("b.ndx"));
  for (uint32_t count : {0x80000000u, 0xFFFFFFFEu}) {
    remove({"a.ndx", "b.ndx"});
    table("t.dbf", counting(whole, count));
    run_result r = run(args);
    EXPECT_EQ(r.status, 1) << count;
    EXPECT_EQ(r.out, reference.out) << count;
    EXPECT_EQ(testsupport::read_file(dir.file("a.ndx")), a) << count;
    EXPECT_EQ(testsupport::read_file(dir.file("b.ndx")), b) << count;
  }
}

// A key that is not a number (NaN) ends the build as a key of another type
// does, on the first such record in record order: the indexes before it in
// slot order have that record's key, the others stop before it. Every build
// (record by record, one index after another from stored keys, in bulk
// from keys in memory or in runs on disk) leaves the same files.
TEST_F(Messages, ANumericKeyThatIsNotANumberEndsTheBuild) {
  std::vector<record_spec> rows;
  for (int i = 1; i <= 3000; ++i)
    rows.push_back({{"n" + std::to_string(i * 7 % 101), i == 1700 || i == 2900 ? "-4.00" : "9.00",
                     "19900115"}});
  table("t.dbf", dbf_bytes(FIELDS, rows));
  // The same records, with a change of type where the first NaN is.
  const std::vector<std::string> nan_keys = {"NAME", "PRICE ** 0.5", "PRICE"};
  const std::vector<std::string> type_keys = {"NAME", "IIF(RECNO()<1700, PRICE ** 0.5, NAME)",
                                              "PRICE"};
  mkindex_options by_record;
  by_record.key_passes = false;
  by_record.hints = nullptr;
  inprocess::build_result changed_type = inprocess::build(dir, type_keys, by_record);
  inprocess::build_result expected = inprocess::build(dir, nan_keys, by_record);
  EXPECT_EQ(expected.status, 1);
  const std::string error = "1700 Error: Data type mismatch\nMessage: " + dir.file("k1.ndx") + "\n";
  ASSERT_GE(expected.out.size(), error.size());
  EXPECT_EQ(expected.out.substr(expected.out.size() - error.size()), error) << expected.out;
  EXPECT_EQ(changed_type.out.substr(changed_type.out.find("\n25 ")),
            expected.out.substr(expected.out.find("\n25 ")));
  ASSERT_EQ(expected.files.size(), 3u);
  EXPECT_EQ(expected.files[0], changed_type.files[0]);
  EXPECT_EQ(expected.files[2], changed_type.files[2]);
  // The NaN index: the header and every node as for the type change; block
  // 0 holds the other key text.
  const auto &nan_index = expected.files[1], &typed = changed_type.files[1];
  ASSERT_EQ(nan_index.size(), typed.size());
  EXPECT_TRUE(std::equal(nan_index.begin(), nan_index.begin() + 24, typed.begin()));
  EXPECT_TRUE(std::equal(nan_index.begin() + 512, nan_index.end(), typed.begin() + 512));
  for (size_t memory : {size_t(80) << 20, size_t(500)}) {
    for (bool bulk : {false, true}) {
      mkindex_options options;
      options.hints = nullptr;
      options.bulk = bulk;
      options.bulk_memory = memory;
      EXPECT_EQ(inprocess::build(dir, nan_keys, options), expected)
          << "bulk " << bulk << ", memory " << memory;
    }
  }
  // The program says on standard error which index and record, and what to
  // do; NaN on the first record is refused there.
  for (int first : {1700, 1}) {
    if (first == 1) {
      rows[0].values[1] = "-1.00";
      table("t.dbf", dbf_bytes(FIELDS, rows));
    }
    remove({"a.ndx", "b.ndx"});
    run_result r = run({"t", "a.ndx", "NAME", "b.ndx", "PRICE ** 0.5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Error: Data type mismatch\nMessage: b.ndx\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("mkindex: on record " + std::to_string(first) +
                         " the key of b.ndx is not a number"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("IIF(PRICE<0,0,PRICE**0.5)"), std::string::npos) << r.err;
  }
}

}  // namespace
