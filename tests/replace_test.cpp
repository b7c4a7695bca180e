// What a run does to the index files at the names it is given: an ordinary
// run writes only the file it created, through the descriptor of its
// exclusive create; --rebuild and --replace build into a temporary of the
// index's folder and put it in the old file's place in one rename, all of a
// run's indexes or none, so that after any failure (an error, a signal, a
// full disk, SIGKILL at any moment) every name holds its old bytes or the
// complete new file, and no temporary is left in the folder.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dbcore/memory.h"
#include "dbcore/platform.h"
#include "indexer/mkindex_run.h"
#include "testsupport/test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::field_spec;
using testsupport::read_file;
using testsupport::record_spec;

const std::vector<field_spec> FIELDS = {{"NAME", 'C', 12}, {"PRICE", 'N', 8, 2}, {"BORN", 'D', 8}};

std::vector<record_spec> records(int n) {
  std::vector<record_spec> r;
  for (int i = 1; i <= n; ++i) {
    char born[16];
    std::snprintf(born, sizeof born, "19%02d%02d%02d", 40 + i % 50, 1 + i % 12, 1 + i % 28);
    r.push_back({{"n" + std::to_string(i * 7919 % 1009), std::to_string(i * 37 % 101) + ".25", born},
                 i % 9 == 0});
  }
  return r;
}

struct run_outcome {
  int status;
  std::string out;
};

// An in-process run with the arguments after the program's name.
run_outcome run_in(const std::vector<std::string>& args, const mkindex_options& options) {
  std::vector<std::string> all = {"mkindex"};
  for (size_t i = 0; i < args.size(); ++i) all.push_back(args[i]);
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  FILE* out = testsupport::temp_stream();
  int status = mkindex_run(int(all.size()), argv.data(), out, options);
  return {status, testsupport::take_text(out)};
}

mkindex_options quiet() {
  mkindex_options o;
  o.hints = nullptr;
  return o;
}

// ---- The ordinary run writes the file it created, never what is at the name.

std::string swap_target;  // what the name is made a link to after the create

void swap_for_link(const char* name) {
  fs::remove(name);
  fs::create_symlink(swap_target, name);
}

TEST(KeptDescriptor, AFileSwappedInAfterTheCreateIsNeverWritten) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need a privilege on Windows";
#else
  testsupport::temp_dir dir;
  // The other index is of a smaller table: a build over this one into it
  // would change it whichever way it builds.
  testsupport::write_file(dir.file("t.dbf"), testsupport::dbf_bytes(FIELDS, records(100)));
  mkindex_options options = quiet();
  ASSERT_EQ(run_in({dir.file("t"), dir.file("other.ndx"), "NAME"}, options).status, 0);
  std::vector<uint8_t> other = read_file(dir.file("other.ndx"));
  testsupport::write_file(dir.file("t.dbf"), testsupport::dbf_bytes(FIELDS, records(300)));
  swap_target = dir.file("other.ndx");
  options.after_create = swap_for_link;
  for (bool bulk : {true, false}) {
    SCOPED_TRACE(bulk ? "bulk" : "record by record");
    fs::remove(dir.file("a.ndx"));
    options.key_passes = bulk;
    run_outcome r = run_in({dir.file("t"), dir.file("a.ndx"), "NAME"}, options);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(dir.file("other.ndx")), other);
    EXPECT_TRUE(fs::is_symlink(dir.file("a.ndx")));
    EXPECT_EQ(plat_open_count(), 0);
  }
#endif
}

}  // namespace
