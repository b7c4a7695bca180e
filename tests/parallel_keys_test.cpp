// Keys made on several workers leave what one thread leaves: the standard
// output (the running count up to the failing record, the error), the hints
// a person reads (the record of a mismatch, the keys cut and the longest,
// the end of a table cut short) and every index file, whichever worker's
// stretch the failing record falls in; and the number of workers follows
// what a run is given.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dbcore/bytes.h"
#include "dbcore/memory.h"
#include "dbcore/platform.h"
#include "indexer/mkindex_run.h"
#include "indexer/parallel_keys.h"
#include "tests/in_process_run.h"
#include "testsupport/test_support.h"

namespace {

using testsupport::field_spec;
using testsupport::record_spec;

struct run_with_hints {
  inprocess::build_result result;
  std::string hints;
  bool operator==(const run_with_hints&) const = default;
};

run_with_hints run(const testsupport::temp_dir& dir, const std::vector<std::string>& keys,
                   unsigned workers) {
  mkindex_options options;
  options.workers = workers;
  options.min_stretch = 1;
  FILE* hints = testsupport::temp_stream();
  options.hints = hints;
  run_with_hints r;
  r.result = inprocess::build(dir, keys, options);
  r.hints = testsupport::take_text(hints);
  return r;
}

// 600 records: NAME of 1 to 12 characters, trimmed keys cut to the first
// record's length; PRICE from -2.5 to 3.5 (a NaN under a square root).
std::vector<uint8_t> table_bytes(uint32_t header_count = 0) {
  std::vector<field_spec> fields = {{"NAME", 'C', 12}, {"PRICE", 'N', 6, 1}};
  std::vector<record_spec> records;
  for (int i = 1; i <= 600; ++i)
    records.push_back({{std::string(size_t(1 + i * 7 % 12), char('a' + i % 26)),
                        std::to_string(i % 7 - 3) + ".5"},
                       i % 11 == 0});
  std::vector<uint8_t> bytes = testsupport::dbf_bytes(fields, records);
  if (header_count) put_u32(bytes.data() + 4, header_count);
  return bytes;
}

TEST(ParallelKeys, OutputHintsAndFilesAreThoseOfOneThread) {
  testsupport::temp_dir dir;
  struct {
    const char* what;
    uint32_t header_count;
    std::vector<std::string> keys;
  } cases[] = {
      {"keys cut, the longest counted once a record", 0, {"TRIM(NAME)", "NAME", "TRIM(NAME)+'x'"}},
      {"a mismatch on a late record", 0, {"TRIM(NAME)", "NAME+IIF(RECNO()<377,'a',1)"}},
      {"a mismatch on an early record", 0, {"NAME+IIF(RECNO()<3,'a',1)", "PRICE"}},
      {"a key that is not a number", 0, {"NAME", "PRICE ** IIF(RECNO()>400,0.5,1)"}},
      {"a header that counts more records than the file holds", 650, {"NAME", "PRICE"}},
      {"an error in EVAL on the middle record", 0, {"EVAL(IIF(RECNO()=300,'1/0','NAME'))"}},
  };
  for (const auto& c : cases) {
    testsupport::write_file(dir.file("t.dbf"), table_bytes(c.header_count));
    run_with_hints one = run(dir, c.keys, 1);
    EXPECT_FALSE(one.hints.empty()) << c.what;
    for (unsigned workers : {2u, 3u, 8u}) {
      EXPECT_EQ(run(dir, c.keys, workers), one) << c.what << ", " << workers << " workers";
      EXPECT_EQ(memory_live_blocks(), 0u) << c.what;
      EXPECT_EQ(plat_open_count(), 0) << c.what;
    }
  }
}

TEST(ParallelKeys, WorkersFollowWhatARunIsGiven) {
  EXPECT_EQ(key_workers(1), 1u);
  EXPECT_EQ(key_workers(5), 5u);
  EXPECT_EQ(key_workers(1000), MAX_KEY_WORKERS);
  const unsigned cores = std::min(plat_cpu_count(), MAX_KEY_WORKERS);
  struct {
    const char* value;
    unsigned expected;
  } caps[] = {{"1", 1}, {"2", std::min(2u, cores)}, {"0", cores}, {"-3", cores}, {"x", cores},
              {"", cores}, {"100000", cores}};
  for (const auto& c : caps) {
#ifdef _WIN32
    _putenv_s(KEY_WORKERS_VARIABLE, c.value);
#else
    setenv(KEY_WORKERS_VARIABLE, c.value, 1);
#endif
    EXPECT_EQ(key_workers(0), c.expected) << "MKINDEX_THREADS=" << c.value;
    EXPECT_EQ(key_workers(3), 3u) << "a number given is not capped";
  }
#ifdef _WIN32
  _putenv_s(KEY_WORKERS_VARIABLE, "");
#else
  unsetenv(KEY_WORKERS_VARIABLE);
#endif
}

}  // namespace
