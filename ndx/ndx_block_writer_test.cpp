// The block writer: blocks given in any order reach the file each with its
// bytes, a run of consecutive blocks (up to the run's length) in one write.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dbcore/platform.h"
#include "ndx/ndx_block_writer.h"
#include "ndx/ndx_test_util.h"

using namespace ndxtest;
using testsupport::read_file;
using testsupport::temp_dir;

TEST(NdxBlockWriter, RunsOfConsecutiveBlocksGoInOneWriteEach) {
  struct writer_case {
    std::vector<uint32_t> blocks;  // in the order given
    long writes;                   // with runs of three blocks
  };
  const writer_case cases[] = {
      {{5}, 1},
      {{2, 3, 4}, 1},
      {{2, 3, 4, 5}, 2},              // a full run, then one more
      {{2, 4, 3}, 3},                 // no block follows the one before
      {{2, 3, 7, 8, 9, 10, 11}, 3},   // a gap, a full run, the rest
  };
  for (const writer_case& c : cases) {
    for (long allowed : {c.writes, c.writes - 1}) {
      SCOPED_TRACE(::testing::Message() << c.blocks.size() << " blocks, " << allowed << " writes");
      temp_dir dir;
      bare_table t;
      index_handle* index = open_fresh(t, dir.file("w.ndx"), 0, 20);
      bool raised = false;
      {
        ndx_block_writer out(index, 3);
        plat_fail_after(plat_call::WRITE, allowed, 5);
        try {
          for (uint32_t b : c.blocks) {
            uint8_t* data = out.next(b);
            for (size_t i = 0; i < NDX_BLOCK_SIZE; ++i) ASSERT_EQ(data[i], 0) << "a zero block";
            std::memset(data, int(b), NDX_BLOCK_SIZE);
          }
          out.flush();
        } catch (...) {
          raised = true;
        }
        plat_fail_reset();
      }
      release_all(t);
      EXPECT_EQ(raised, allowed < c.writes);
      if (raised) continue;
      bytes file = read_file(dir.file("w.ndx"));
      uint32_t last = 0;
      for (uint32_t b : c.blocks) last = std::max(last, b);
      ASSERT_EQ(file.size(), size_t(last + 1) * NDX_BLOCK_SIZE);
      for (uint32_t b = 2; b <= last; ++b) {
        bool given = std::find(c.blocks.begin(), c.blocks.end(), b) != c.blocks.end();
        for (size_t i = 0; i < NDX_BLOCK_SIZE; ++i)
          ASSERT_EQ(file[size_t(b) * NDX_BLOCK_SIZE + i], given ? b : 0u) << "block " << b;
      }
    }
  }
}
