/*
 * Turns a key list into mkindex arguments, runs them in this process and gathers status, text and
 * index bytes into one comparable value.
 */
#include "tests/in_process_run.h"

#include <cstdio>
#include <filesystem>

namespace inprocess {

build_result build(const testsupport::temp_dir& dir, const std::vector<std::string>& keys,
                   const mkindex_options& options) {
  std::vector<std::string> args = {"mkindex", dir.file("t")};
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string name = dir.file("k" + std::to_string(i) + ".ndx");
    // Builds repeat in one directory, so an earlier run's file could pass for this one's.
    std::filesystem::remove(name);
    args.push_back(name);
    args.push_back(keys[i]);
  }
  // These pointers reach into the strings of args, which must not change from here until the run
  // ends.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  build_result r;
  FILE* out = testsupport::temp_stream();
  r.status = mkindex_run(int(argv.size()), argv.data(), out, options);
  r.out = testsupport::take_text(out);
  for (size_t i = 0; i < keys.size(); ++i)
    r.files.push_back(testsupport::read_file(dir.file("k" + std::to_string(i) + ".ndx")));
  return r;
}

}  // namespace inprocess
