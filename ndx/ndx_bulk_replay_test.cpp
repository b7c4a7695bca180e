// The bulk build's replay and its rank structures: the blocks it writes are
// those that inserting the same keys record by record leaves, at several
// keys per block, from memory and from runs on disk; its splits follow the
// tree's rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ndx/ndx_bulk.h"
#include "ndx/ndx_bulk_ranks.h"
#include "ndx/ndx_bulk_replay.h"
#include "ndx/ndx_handle.h"
#include "ndx/ndx_keys.h"
#include "ndx/ndx_test_util.h"

using namespace ndxtest;
using testsupport::read_file;
using testsupport::temp_dir;

TEST(BulkRanks, RankSetCountsAndSelectsAsASetDoes) {
  struct rank_case {
    uint32_t ranks;
    uint32_t every;  // one rank in `every` is present, the others at random
  };
  const rank_case cases[] = {{1, 1}, {64, 2}, {65, 64}, {1000, 3}, {5000, 1}, {70000, 7}};
  for (const rank_case& c : cases) {
    SCOPED_TRACE(c.ranks);
    std::mt19937 rng(3);
    bulk_rank_set set(c.ranks);
    std::set<uint32_t> model;
    for (uint32_t r = 0; r < c.ranks; ++r) {
      if (r % c.every != 0 && rng() % 2) continue;
      set.add(r);
      model.insert(r);
    }
    uint32_t below = 0;
    for (uint32_t r = 0; r < c.ranks; ++r) {
      ASSERT_EQ(set.below(r), below) << r;
      if (model.count(r)) ++below;
    }
    uint32_t k = 0;
    for (uint32_t r : model) ASSERT_EQ(set.select(k++), r);
  }
}

TEST(BulkRanks, LeafEndsFindTheNextEndOrTheLastRank) {
  struct ends_case {
    uint32_t ranks;
    std::vector<uint32_t> ends;
  };
  // Ends within a word, across words and across groups of 64 words.
  const ends_case cases[] = {
      {10, {}},
      {10, {3}},
      {200, {0, 63, 64, 130}},
      {300000, {5, 4095, 4096, 262143, 262144, 299000}},
  };
  for (const ends_case& c : cases) {
    bulk_leaf_ends ends(c.ranks);
    for (uint32_t e : c.ends) ends.add(e);
    for (uint32_t r = 0; r < c.ranks; r += (c.ranks > 1000 ? 97 : 1)) {
      if (std::find(c.ends.begin(), c.ends.end(), r) != c.ends.end()) continue;
      auto next = std::upper_bound(c.ends.begin(), c.ends.end(), r);
      ASSERT_EQ(ends.end_of(r), next == c.ends.end() ? c.ranks - 1 : *next) << r;
    }
  }
}

// The first split of a leaf, and of an inner node, by the tree's rule: keys
// in key order (rank r of record r + 1) until the root splits, then the
// root's one separator.
TEST(BulkReplay, SplitsDivideFullNodesAsTheTreeDoes) {
  struct split_case {
    uint16_t kpp;
    uint32_t keys;          // inserted
    uint32_t root_separator;  // the rank of the root's one key
  };
  const split_case cases[] = {
      // A leaf of kpp keys and one more: the first kpp / 2 go to the new leaf.
      {4, 5, 1},
      {5, 6, 1},
      {18, 19, 8},
      // The root full of separators 1, 3, 5, ... and one more: the first
      // (kpp + 1) / 2 entries go to the new inner node, the last of them
      // keyless, its key the new root's.
      {4, 13, 3},
      {5, 16, 5},
  };
  for (const split_case& c : cases) {
    SCOPED_TRACE(c.kpp);
    bulk_replay tree(c.keys, c.kpp, nullptr);
    for (uint32_t r = 0; r < c.keys; ++r) tree.insert(r, r + 1);
    uint32_t root = tree.root_code();
    ASSERT_TRUE(root & BULK_INNER);
    EXPECT_EQ(tree.inner_keys(root & ~BULK_INNER), 1u);
    EXPECT_EQ(tree.ranks(root & ~BULK_INNER)[0], c.root_separator);
  }
}

namespace {

struct build_case {
  const char* name;
  uint8_t numeric;
  int16_t key_len;  // 100: 4 keys a block, 92: 5, 54: 8, 20: 18, 8: 31
};

enum class key_order { random, ascending, descending, equal };

// Where the bulk build keeps its keys: all in memory, or in runs on disk of
// run_keys (the replay then writing out subtrees), the file made in memory
// (image_max), gathered in windows of image_max bytes (many short ones, or
// a few whose chunks of blocks fill and go to the file), or written a block
// at a time.
struct build_way {
  const char* name;
  uint32_t run_keys;  // 0: all in memory
  size_t image_max;
};

std::string make_key(const build_case& c, key_order order, uint32_t i, uint32_t n,
                     std::mt19937& rng) {
  uint32_t v = 0;
  switch (order) {
    case key_order::random: v = uint32_t(rng() % (n / 3)); break;
    case key_order::ascending: v = i; break;
    case key_order::descending: v = n - i; break;
    case key_order::equal: v = 7; break;
  }
  if (c.numeric) return number_key(double(v) - double(n / 2));
  char text[16];
  std::snprintf(text, sizeof text, "%06u", v);
  return text_key(text, size_t(c.key_len));
}

}  // namespace

TEST(BulkReplay, BlocksAreThoseOfInsertionRecordByRecord) {
  const build_case cases[] = {
      {"4 a block", 0, 100}, {"5 a block", 0, 92}, {"8 a block", 0, 54},
      {"18 a block", 0, 20}, {"31 a block", 1, 8},
  };
  const build_way ways[] = {
      {"in memory", 0, ndx_bulk::IMAGE_MAX},
      {"runs, file in memory", 170, ndx_bulk::IMAGE_MAX},
      {"runs, windows of 8 blocks", 170, 8 * NDX_BLOCK_SIZE},
      {"runs, windows of 300 blocks", 170, 300 * NDX_BLOCK_SIZE},
      {"runs, block by block", 170, 0},
  };
  const key_order orders[] = {key_order::random, key_order::ascending, key_order::descending,
                              key_order::equal};
  constexpr uint32_t KEYS = 2500;
  for (const build_case& c : cases) {
    for (key_order order : orders) {
      SCOPED_TRACE(std::string(c.name) + ", order " + std::to_string(int(order)));
      temp_dir dir;
      std::vector<std::string> keys;
      std::mt19937 rng(5);
      for (uint32_t i = 0; i < KEYS; ++i) keys.push_back(make_key(c, order, i, KEYS, rng));
      {
        bare_table t;
        index_handle* index = open_fresh(t, dir.file("one.ndx"), c.numeric, c.key_len);
        for (uint32_t i = 0; i < KEYS; ++i)
          ndx_add_new_entry(index, reinterpret_cast<const uint8_t*>(keys[i].data()), i + 1);
        release_all(t);
      }
      const bytes expected = read_file(dir.file("one.ndx"));
      for (const build_way& way : ways) {
        SCOPED_TRACE(way.name);
        bare_table t;
        index_handle* index = open_fresh(t, dir.file("bulk.ndx"), c.numeric, c.key_len);
        {
          ndx_bulk bulk(index, dir.path().c_str(), way.image_max);
          ASSERT_TRUE(bulk.reserve(way.run_keys ? way.run_keys : KEYS));
          for (const std::string& k : keys) {
            if (bulk.full()) {
              ASSERT_TRUE(bulk.spill());
            }
            ASSERT_TRUE(bulk.add(reinterpret_cast<const uint8_t*>(k.data())));
          }
          ASSERT_TRUE(bulk.finish());
          bulk.write_index();
        }
        release_all(t);
        EXPECT_TRUE(read_file(dir.file("bulk.ndx")) == expected);
        std::remove(dir.file("bulk.ndx").c_str());
      }
    }
  }
}
