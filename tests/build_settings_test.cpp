// The index files a build writes do not depend on how it is run: the
// library's own pool of 16 pages, the smallest pool of 2, and the large pool
// of a build, record by record or one index after the other from stored
// keys, all give the same bytes, for every key kind, on a table with long
// runs of equal keys; and a key that fails part-way leaves the same output
// and the same files either way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "indexer/mkindex_run.h"
#include "tests/in_process_run.h"
#include "indexer/sample_table.h"
#include "testsupport/test_support.h"

namespace {

// ABS(PRICE) ** 0.5 gives keys with long fractions.
const std::vector<std::string> KEYS = {"NAME", "PRICE", "BORN", "UPPER(NAME)+CODE",
                                       "SUBSTR(CODE,1,1)", "LEFT(NAME,1)", "ABS(PRICE) ** 0.5"};

using inprocess::build;
using inprocess::build_result;

TEST(BuildSettings, FilesAreTheSameWhateverThePoolAndTheOrderOfFilling) {
  testsupport::temp_dir dir;
  ASSERT_TRUE(write_sample_table(dir.file("t.dbf"), 6000, 7));
  build_result specified = build(dir, KEYS, {8192, false});
  EXPECT_EQ(specified.status, 0);
  EXPECT_EQ(build(dir, KEYS, {1024, false}), specified);
  EXPECT_EQ(build(dir, KEYS, {1024, true}), specified);
  EXPECT_EQ(build(dir, KEYS, {BUILD_POOL_BUDGET, true}), specified);
  for (const auto& f : specified.files) EXPECT_GT(f.size(), 4096u);
}

TEST(BuildSettings, KeyFailingPartWayLeavesTheSameOutputAndFiles) {
  testsupport::temp_dir dir;
  ASSERT_TRUE(write_sample_table(dir.file("t.dbf"), 5000, 3));
  // The third key divides by zero on record 3117, after the first two keys of
  // that record were evaluated.
  const std::vector<std::string> keys = {"NAME", "BORN", "PRICE/(RECNO()-3117)", "CODE"};
  build_result specified = build(dir, keys, {8192, false});
  EXPECT_EQ(specified.status, 1);
  EXPECT_NE(specified.out.find("3100 Error: Division by zero\n"), std::string::npos)
      << specified.out;
  EXPECT_EQ(build(dir, keys, {BUILD_POOL_BUDGET, true}), specified);
}

// A key that is a bare field name is read straight from the field; the same
// key through the parser, in parentheses, must give the same entries.
TEST(BuildSettings, BareFieldKeysGiveWhatTheParserGives) {
  testsupport::temp_dir dir;
  ASSERT_TRUE(write_sample_table(dir.file("t.dbf"), 3000, 5));
  const std::vector<std::string> keys = {" name ", "(NAME)", "PRICE", "(PRICE)", "Born", "(BORN)"};
  build_result r = build(dir, keys, {8192, false});
  ASSERT_EQ(r.status, 0) << r.out;
  for (size_t i = 0; i < keys.size(); i += 2) {
    const auto& bare = r.files[i];
    const auto& parsed = r.files[i + 1];
    ASSERT_EQ(bare.size(), parsed.size()) << keys[i];
    // Block 0 holds the expression text itself; the header before it and
    // every node must be the same.
    EXPECT_TRUE(std::equal(bare.begin(), bare.begin() + 24, parsed.begin())) << keys[i];
    EXPECT_TRUE(std::equal(bare.begin() + 512, bare.end(), parsed.begin() + 512)) << keys[i];
  }
}

}  // namespace
