// Runs on disk and their merge: every pass gives the keys of all runs in
// the order of (key, record), whether it compares them, records its picks
// or replays them (from memory or parked in the file).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dbcore/platform.h"
#include "ndx/ndx_bulk_order.h"
#include "ndx/ndx_bulk_runs.h"
#include "testsupport/test_support.h"

using testsupport::temp_dir;

namespace {

using key_record = std::pair<std::string, uint32_t>;

struct merge_case {
  const char* name;
  uint16_t key_len;
  uint32_t runs, per_run;  // keys of each run (the last may have fewer)
  uint32_t last_run;
  bool park;               // the picks parked in the file between passes
  bulk_pick_mode first_pass, second_pass;
};

std::vector<key_record> one_pass(bulk_merge& merge, uint16_t key_len, std::vector<size_t>* from) {
  std::vector<key_record> out;
  merge.restart();
  const uint8_t* key;
  uint32_t recno;
  while (merge.next(&key, &recno)) {
    out.emplace_back(std::string(reinterpret_cast<const char*>(key), key_len), recno);
    if (from) from->push_back(merge.from());
  }
  return out;
}

}  // namespace

TEST(BulkRuns, EveryPassOfTheMergeGivesTheKeyOrder) {
  using enum bulk_pick_mode;
  const merge_case cases[] = {
      // Up to 16 runs: the picks half a byte each (an odd count too).
      {"one run", 12, 1, 700, 700, false, record, replay},
      {"three runs", 12, 3, 700, 301, false, record, replay},
      {"sixteen runs, parked", 30, 16, 90, 77, true, record, replay},
      // Up to 256: a byte each; long keys, buffers refilled.
      {"seventeen runs", 100, 17, 900, 5, false, record, replay},
      {"forty runs, parked", 100, 40, 650, 650, true, record, replay},
      // Runs of more than a few megabytes: made in stretches, each on
      // several threads.
      {"two long runs", 100, 2, 50000, 45000, false, record, replay},
      // Past 256 runs no picks are kept: every pass compares.
      {"three hundred runs", 6, 300, 9, 4, true, compare, compare},
  };
  for (const merge_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    int fd = plat_create_unnamed(dir.path().c_str());
    ASSERT_GE(fd, 0);
    std::mt19937 rng(11);
    // Keys with many ties across runs: only the record number orders them.
    std::vector<key_record> all;
    std::vector<bulk_run> runs;
    int64_t size = 0;
    uint32_t recno = 1;
    for (uint32_t r = 0; r < c.runs; ++r) {
      uint32_t n = r + 1 == c.runs ? c.last_run : c.per_run;
      std::vector<uint8_t> keys;
      for (uint32_t i = 0; i < n; ++i) {
        std::string k(c.key_len, 'k');
        k[0] = char(rng() % 5);
        k[c.key_len - 1] = char(rng() % 3 + 0xFD);
        keys.insert(keys.end(), k.begin(), k.end());
        all.emplace_back(k, recno + i);
      }
      std::vector<uint32_t> places;
      ASSERT_TRUE(bulk_sort_run(keys, n, c.key_len, false, places));
      ASSERT_TRUE(bulk_write_run(fd, &size, keys, places, c.key_len, recno, runs));
      recno += n;
    }
    ASSERT_EQ(runs.size(), c.runs);
    std::sort(all.begin(), all.end());

    bulk_merge merge(fd, runs, c.key_len, false, recno - 1);
    std::vector<size_t> from;
    EXPECT_EQ(one_pass(merge, c.key_len, &from), all);
    EXPECT_EQ(merge.mode(), c.first_pass);
    // Each key's run is the one that holds its record.
    for (size_t i = 0; i < from.size(); ++i)
      EXPECT_EQ(from[i], std::min<size_t>((all[i].second - 1) / c.per_run, c.runs - 1));
    if (c.park) merge.park_picks(size);
    std::vector<size_t> from_again;
    EXPECT_EQ(one_pass(merge, c.key_len, &from_again), all);
    EXPECT_EQ(merge.mode(), c.second_pass);
    EXPECT_EQ(from_again, from);
    // And again: a replay can be replayed.
    EXPECT_EQ(one_pass(merge, c.key_len, nullptr), all);
    plat_close(fd);
  }
}
