// The index files a build writes do not depend on how it is run: the
// library's own pool of 16 pages, the smallest pool of 2, and the large pool
// of a build, by each way of filling the indexes (record by record, key
// passes from stored keys, bulk), all give the same bytes, for every key
// kind, on a table with long runs of equal keys; and a key that fails
// part-way leaves the same output and the same files every way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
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

// A run with that pool that tries that way first, and tells ran which way
// filled the indexes.
mkindex_options settings(uint32_t pool, build_path path, std::optional<build_path>* ran = nullptr) {
  mkindex_options o;
  o.pool_budget = pool;
  o.build = path;
  o.built = ran;
  return o;
}

struct setting {
  uint32_t pool;
  build_path path;
};
const setting SETTINGS[] = {{1024, build_path::RECORD_BY_RECORD},
                            {1024, build_path::KEY_PASSES},
                            {BUILD_POOL_BUDGET, build_path::KEY_PASSES},
                            {1024, build_path::BULK},
                            {BUILD_POOL_BUDGET, build_path::BULK}};

TEST(BuildSettings, FilesAreTheSameWhateverThePoolAndTheOrderOfFilling) {
  testsupport::temp_dir dir;
  ASSERT_TRUE(write_sample_table(dir.file("t.dbf"), 6000, 7));
  build_result specified = build(dir, KEYS, settings(8192, build_path::RECORD_BY_RECORD));
  EXPECT_EQ(specified.status, 0);
  for (const setting& s : SETTINGS) {
    std::optional<build_path> ran;
    EXPECT_EQ(build(dir, KEYS, settings(s.pool, s.path, &ran)), specified)
        << "pool " << s.pool << ", way " << int(s.path);
    EXPECT_EQ(ran, s.path) << "pool " << s.pool;
  }
  for (const auto& f : specified.files) EXPECT_GT(f.size(), 4096u);
}

TEST(BuildSettings, KeyFailingPartWayLeavesTheSameOutputAndFiles) {
  testsupport::temp_dir dir;
  ASSERT_TRUE(write_sample_table(dir.file("t.dbf"), 5000, 3));
  // The third key divides by zero on record 3117, after the first two keys of
  // that record were evaluated.
  const std::vector<std::string> keys = {"NAME", "BORN", "PRICE/(RECNO()-3117)", "CODE"};
  build_result specified = build(dir, keys, settings(8192, build_path::RECORD_BY_RECORD));
  EXPECT_EQ(specified.status, 1);
  EXPECT_NE(specified.out.find("3100 Error: Division by zero\n"), std::string::npos)
      << specified.out;
  for (const setting& s : SETTINGS) {
    std::optional<build_path> ran;
    EXPECT_EQ(build(dir, keys, settings(s.pool, s.path, &ran)), specified)
        << "pool " << s.pool << ", way " << int(s.path);
    EXPECT_EQ(ran, s.path) << "pool " << s.pool;
  }
}

// A key that is a bare field name is read straight from the field; the same
// key through the parser, in parentheses, must give the same entries.
TEST(BuildSettings, BareFieldKeysGiveWhatTheParserGives) {
  testsupport::temp_dir dir;
  ASSERT_TRUE(write_sample_table(dir.file("t.dbf"), 3000, 5));
  const std::vector<std::string> keys = {" name ", "(NAME)", "PRICE", "(PRICE)", "Born", "(BORN)"};
  build_result r = build(dir, keys, settings(8192, build_path::RECORD_BY_RECORD));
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
