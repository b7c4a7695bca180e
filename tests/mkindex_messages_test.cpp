// What mkindex tells a person and how a run ends whatever happens around it:
// hints on standard error beside the exact standard output, a closed
// standard output, signals, the progress line and the running count, and
// keys that are not numbers. The built program is run as a user runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace
