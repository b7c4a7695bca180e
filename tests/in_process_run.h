// Whole mkindex runs in-process, for the tests that compare the files of
// runs made with different settings.
#ifndef TESTS_IN_PROCESS_RUN_H
#define TESTS_IN_PROCESS_RUN_H

#include <cstdint>
#include <string>
#include <vector>

#include "indexer/mkindex_run.h"
#include "testsupport/test_support.h"

namespace inprocess {

// What a run leaves: its status, its standard output and its index files.
struct build_result {
  int status;
  std::string out;
  std::vector<std::vector<uint8_t>> files;
  bool operator==(const build_result&) const = default;
};

// Runs mkindex on the table t.dbf of dir with one index kN.ndx per key
// (made anew), with the given options.
build_result build(const testsupport::temp_dir& dir, const std::vector<std::string>& keys,
                   const mkindex_options& options);

}  // namespace inprocess

#endif  // TESTS_IN_PROCESS_RUN_H
