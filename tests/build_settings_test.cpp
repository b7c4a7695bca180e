// The index files a build writes do not depend on how it is run: the
// library's own pool of 16 pages, the smallest pool of 2, and the large pool
// of a build all give the same bytes, for every key kind, on a table with
// long runs of equal keys.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "indexer/mkindex_run.h"
#include "indexer/sample_table.h"
#include "tests/support/test_support.h"

namespace {

const std::vector<std::string> KEYS = {"NAME", "PRICE", "BORN", "UPPER(NAME)+CODE",
                                       "SUBSTR(CODE,1,1)", "LEFT(NAME,1)"};

std::vector<std::vector<uint8_t>> build(const testsupport::temp_dir& dir, uint32_t budget) {
  std::vector<std::string> args = {"mkindex", dir.file("t")};
  for (size_t i = 0; i < KEYS.size(); ++i) {
    std::string name = dir.file("k" + std::to_string(i) + ".ndx");
    std::filesystem::remove(name);
    args.push_back(name);
    args.push_back(KEYS[i]);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  FILE* out = std::fopen("/dev/null", "w");
  int status = mkindex_run(int(argv.size()), argv.data(), out, mkindex_options{budget});
  std::fclose(out);
  EXPECT_EQ(status, 0);
  std::vector<std::vector<uint8_t>> files;
  for (size_t i = 0; i < KEYS.size(); ++i)
    files.push_back(testsupport::read_file(dir.file("k" + std::to_string(i) + ".ndx")));
  return files;
}

TEST(BuildSettings, FilesAreTheSameWhateverThePool) {
  testsupport::temp_dir dir;
  ASSERT_TRUE(write_sample_table(dir.file("t.dbf"), 6000, 7));
  auto specified = build(dir, 8192);
  EXPECT_EQ(build(dir, 1024), specified);
  EXPECT_EQ(build(dir, BUILD_POOL_BUDGET), specified);
  for (const auto& f : specified) EXPECT_GT(f.size(), 4096u);
}

}  // namespace
