// The tree: search, insertion with splits, deletion, and refusing files that
// cannot be right. Entries are built directly; no table or expression.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "dbcore/bytes.h"
#include "dbcore/error.h"
#include "ndx/ndx.h"
#include "ndx/ndx_handle.h"
#include "ndx/ndx_search.h"
#include "ndx/ndx_test_util.h"
#include "ndx/ndx_tree.h"

using namespace ndxtest;
using testsupport::read_file;
using testsupport::temp_dir;
using testsupport::write_file;

namespace {

const uint8_t* key_ptr(const std::string& k) { return reinterpret_cast<const uint8_t*>(k.data()); }

std::string entry_key(index_handle* index, const uint8_t* entry) {
  return std::string(reinterpret_cast<const char*>(entry + 8), index->header.key_len);
}

void expect_matches(index_handle* index, const model& m, bool record_order = true) {
  tree_walk w = walk_tree(open_source(index), record_order);
  ASSERT_EQ(w.error, "");
  ASSERT_EQ(w.entries.size(), m.size());
  EXPECT_TRUE(w.entries == model_entries(m));
}

struct tree_case {
  const char* name;
  uint8_t numeric;
  int16_t key_len;
  int distinct;  // different keys among the entries: many duplicates
};

std::string random_key(const tree_case& c, std::mt19937& rng) {
  int v = int(rng() % uint32_t(c.distinct));
  if (c.numeric) return number_key(v * 0.75 - 10.0);
  std::string text;
  // Texts of varying length, some sharing prefixes, some with bytes >= 0x80.
  text += char('A' + v % 26);
  for (int i = 0; i < v % 7; ++i) text += char(v % 3 == 0 ? 0xC0 + i : 'a' + (v + i) % 26);
  return text_key(text, size_t(c.key_len));
}

void PrintTo(const tree_case& c, std::ostream* out) { *out << c.name; }

class NdxTreeModel : public ::testing::TestWithParam<tree_case> {};

}  // namespace

// Random insertions and deletions down to an empty index and back, checked
// against a multimap by the walker after each phase.
TEST_P(NdxTreeModel, InsertDeleteToEmptyAndReinsert) {
  const tree_case& c = GetParam();
  temp_dir dir;
  std::string path = dir.file("t.ndx");
  resources before = snapshot();
  bare_table t;
  index_handle* index = open_fresh(t, path, c.numeric, c.key_len);
  std::mt19937 rng(1234);
  model m(key_less{c.numeric != 0});
  std::vector<std::pair<std::string, uint32_t>> listed;
  const uint32_t n = 3000;
  for (uint32_t r = 1; r <= n; ++r) {
    std::string k = random_key(c, rng);
    put_entry(index, k, r);
    m.emplace(k, r);
    listed.emplace_back(k, r);
  }
  expect_matches(index, m);
  tree_walk grown = walk_tree(open_source(index), true);
  EXPECT_GE(grown.height, 3) << c.name;
  uint32_t root = index->header.root_page;

  std::shuffle(listed.begin(), listed.end(), rng);
  for (size_t i = 0; i < listed.size(); ++i) {
    remove_entry(index, listed[i].first, listed[i].second);
    auto range = m.equal_range(listed[i].first);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second == listed[i].second) {
        m.erase(it);
        break;
      }
    if (i % 700 == 0) expect_matches(index, m, false);
  }
  // The last key of a tree that has split: the root is an empty leaf again.
  EXPECT_EQ(index->header.root_page, root);
  const uint8_t* r = page_fetch(index->client, root);
  EXPECT_TRUE(std::all_of(r, r + 12, [](uint8_t b) { return b == 0; }));
  tree_walk empty = walk_tree(open_source(index), true);
  EXPECT_EQ(empty.error, "");
  EXPECT_EQ(empty.height, 1);
  EXPECT_TRUE(empty.entries.empty());
  ndx_descend(index, probe_before_all, nullptr);
  EXPECT_EQ(ndx_step(index, index->depth, 0), nullptr);  // an empty index: no first entry

  for (uint32_t r2 = 1; r2 <= 400; ++r2) {
    std::string k = random_key(c, rng);
    put_entry(index, k, r2);
    m.emplace(k, r2);
  }
  expect_matches(index, m);
  uint32_t next_free = index->header.next_free_page;
  release_slot(t, 1);
  bytes file = read_file(path);
  EXPECT_EQ(file.size(), size_t(next_free) * 512);
  tree_walk closed = walk_tree(file_source(file), true);
  EXPECT_EQ(closed.error, "");
  EXPECT_TRUE(closed.entries == model_entries(m));
  EXPECT_EQ(snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(KeyKinds, NdxTreeModel,
                         ::testing::Values(tree_case{"numeric", 1, 8, 60},
                                           tree_case{"char1", 0, 1, 5},
                                           tree_case{"char10", 0, 10, 40},
                                           tree_case{"char100", 0, 100, 25}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(NdxSearch, LocateWalksEqualKeysAcrossLeaves) {
  temp_dir dir;
  bare_table t;
  index_handle* index = open_fresh(t, dir.file("t.ndx"), 1, 8);
  uint32_t r = 0;
  for (int i = 0; i < 10; ++i) put_entry(index, number_key(5), ++r);
  for (int i = 0; i < 100; ++i) put_entry(index, number_key(7), ++r);  // recnos 11 to 110
  for (int i = 0; i < 10; ++i) put_entry(index, number_key(9), ++r);
  std::string seven = number_key(7);

  for (uint32_t want = 11; want <= 110; ++want) {
    ASSERT_EQ(ndx_locate(index, key_ptr(seven), want), 1);
    EXPECT_EQ(get_u32(ndx_step(index, index->depth, 0) + 4), want);
  }
  // The first of equal keys is what a descent finds.
  set_exact(0);
  EXPECT_EQ(ndx_descend(index, ndx_compare, key_ptr(seven)), 11u);
  EXPECT_EQ(ndx_descend(index, ndx_compare, key_ptr(number_key(6))), 0u);

  // Not listed: the path is after the run, on the first greater key.
  EXPECT_EQ(ndx_locate(index, key_ptr(seven), 999), 0);
  uint8_t* after = ndx_step(index, index->depth, 0);
  EXPECT_EQ(entry_key(index, after), number_key(9));
  EXPECT_EQ(get_u32(after + 4), 111u);
  EXPECT_EQ(exact_compare, 0);

  // A run at the very end of the index: the path goes past the last entry.
  for (uint32_t nine = 111; nine <= 120; ++nine) remove_entry(index, number_key(9), nine);
  EXPECT_EQ(ndx_locate(index, key_ptr(seven), 999), 0);
  ndx_level& leaf = index->path_stack[index->depth];
  EXPECT_EQ(leaf.position, leaf.count);
  EXPECT_EQ(ndx_step(index, index->depth, 1), nullptr);

  // The fast descent of the build pass reaches the same place.
  uint32_t block = leaf.block;
  uint8_t position = leaf.position;
  ndx_descend(index, ndx_compare_after, key_ptr(seven));
  EXPECT_EQ(index->path_stack[index->depth].block, block);
  EXPECT_EQ(index->path_stack[index->depth].position, position);
  release_all(t);
}

TEST(NdxSearch, StepStopsAtBothEndsAndKeepsThePath) {
  temp_dir dir;
  bare_table t;
  index_handle* index = open_fresh(t, dir.file("t.ndx"), 1, 8);
  for (uint32_t r = 1; r <= 100; ++r) put_entry(index, number_key(r), r);

  ndx_descend(index, probe_before_all, nullptr);
  EXPECT_EQ(get_u32(ndx_step(index, index->depth, 0) + 4), 1u);
  EXPECT_EQ(ndx_step(index, index->depth, -1), nullptr);
  EXPECT_EQ(get_u32(ndx_step(index, index->depth, 0) + 4), 1u);
  uint32_t seen = 1;
  while (uint8_t* e = ndx_step(index, index->depth, 1)) EXPECT_EQ(get_u32(e + 4), ++seen);
  EXPECT_EQ(seen, 100u);
  EXPECT_EQ(get_u32(ndx_step(index, index->depth, 0) + 4), 100u);
  while (uint8_t* e = ndx_step(index, index->depth, -1)) EXPECT_EQ(get_u32(e + 4), --seen);
  EXPECT_EQ(seen, 1u);

  ndx_descend(index, probe_after_all, nullptr);
  EXPECT_EQ(get_u32(ndx_step(index, index->depth, -1) + 4), 100u);
  release_all(t);
}

TEST(NdxSearch, CharacterCompareFollowsExactCompare) {
  temp_dir dir;
  bare_table t;
  index_handle* index = open_fresh(t, dir.file("t.ndx"), 0, 5);
  const char* texts[] = {"AA", "AB", "ABC", "ABCDE", "B"};
  for (uint32_t r = 1; r <= 5; ++r) put_entry(index, text_key(texts[r - 1], 5), r);
  struct probe {
    const char* search;
    uint8_t exact;
    uint32_t found;
  };
  const probe probes[] = {{"AB", 0, 2}, {"AB", 1, 2}, {"ABC", 0, 3}, {"ABCD", 0, 4},
                          {"ABCD", 1, 0}, {"", 0, 1}, {"C", 0, 0}, {"\xC0", 0, 0}};
  for (const probe& p : probes) {
    set_exact(p.exact);
    std::string k = text_key(p.search, 5);
    EXPECT_EQ(ndx_descend(index, ndx_compare, key_ptr(k)), p.found) << p.search << int(p.exact);
  }
  set_exact(0);
  release_all(t);
}

TEST(NdxTree, DeletionCarriesTheLargestKeyUpThroughKeylessEntries) {
  temp_dir dir;
  bare_table t;
  // Four keys per block: three levels from few keys.
  index_handle* index = open_fresh(t, dir.file("t.ndx"), 0, 100);
  model m(key_less{false});
  auto key = [](int i) { return text_key("k" + std::to_string(1000 + i), 100); };
  for (int i = 0; i < 60; ++i) {
    put_entry(index, key(i), uint32_t(i + 1));
    m.emplace(key(i), uint32_t(i + 1));
  }
  tree_walk w = walk_tree(open_source(index), true);
  ASSERT_EQ(w.error, "");
  ASSERT_GE(w.height, 3);
  const tree_node& root = w.nodes[0];
  auto node_of = [&](const tree_walk& walk, uint32_t block) {
    for (const tree_node& n : walk.nodes)
      if (n.block == block) return n;
    ADD_FAILURE() << "block " << block;
    return tree_node{};
  };
  // The leaf reached from the root's first child through keyless entries
  // only: its largest key is covered by the root's first key alone.
  std::vector<tree_node> through;
  tree_node leaf = node_of(w, root.children[0]);
  while (!leaf.leaf) {
    through.push_back(leaf);
    leaf = node_of(w, leaf.children.back());
  }
  ASSERT_GE(leaf.keys.size(), 2u);
  ASSERT_EQ(root.keys[0], leaf.keys.back());
  uint32_t recno = 0;
  for (const tree_entry& e : w.entries)
    if (e.key == leaf.keys.back()) recno = e.recno;
  remove_entry(index, leaf.keys.back(), recno);
  m.erase(leaf.keys.back());
  expect_matches(index, m);
  tree_walk after = walk_tree(open_source(index), true);
  EXPECT_EQ(after.nodes[0].keys[0], leaf.keys[leaf.keys.size() - 2]);
  for (const tree_node& n : through) EXPECT_EQ(node_of(after, n.block).keys, n.keys);

  // The largest key of the whole tree has no separator: no inner key changes.
  std::vector<tree_node> inner_before;
  for (const tree_node& n : after.nodes)
    if (!n.leaf) inner_before.push_back(n);
  const tree_entry last = after.entries.back();
  remove_entry(index, last.key, last.recno);
  m.erase(last.key);
  expect_matches(index, m);
  tree_walk last_gone = walk_tree(open_source(index), true);
  for (const tree_node& n : inner_before) EXPECT_EQ(node_of(last_gone, n.block).keys, n.keys);

  // Emptying a leaf below the root unlinks it; the file keeps its blocks.
  uint32_t next_free = index->header.next_free_page;
  tree_node first_leaf = last_gone.nodes[0];
  while (!first_leaf.leaf) first_leaf = node_of(last_gone, first_leaf.children[0]);
  for (const std::string& k : first_leaf.keys) {
    for (const tree_entry& e : last_gone.entries)
      if (e.key == k) remove_entry(index, k, e.recno);
    m.erase(k);
  }
  expect_matches(index, m);
  tree_walk unlinked = walk_tree(open_source(index), true);
  for (const tree_node& n : unlinked.nodes) {
    EXPECT_NE(n.block, first_leaf.block);
    for (uint32_t c : n.children) EXPECT_NE(c, first_leaf.block);
  }
  EXPECT_EQ(index->header.next_free_page, next_free);
  release_all(t);
}

TEST(NdxTree, FullLeavesSplitAtHalf) {
  struct split_case {
    uint8_t numeric;
    int16_t key_len;
    uint32_t left_keys, right_keys;  // after the first root split, before the new key
  };
  // 31 keys per block split 15 and 16; 4 keys per block 2 and 2.
  const split_case cases[] = {{1, 8, 15, 16}, {0, 100, 2, 2}, {0, 1, 25, 25}};
  for (const split_case& c : cases) {
    temp_dir dir;
    bare_table t;
    index_handle* index = open_fresh(t, dir.file("t.ndx"), c.numeric, c.key_len);
    uint16_t kpp = index->header.keys_per_page;
    auto key = [&](uint32_t i) {
      return c.numeric ? number_key(i) : text_key(std::string(1, char('0' + i)), size_t(c.key_len));
    };
    for (uint32_t i = 1; i <= kpp; ++i) put_entry(index, key(i), i);
    EXPECT_EQ(index->header.next_free_page, 2u);
    // One below the smallest key: the new key joins the left half.
    put_entry(index, key(0), kpp + 1);
    EXPECT_EQ(index->header.root_page, 3u);
    EXPECT_EQ(index->header.next_free_page, 4u);
    EXPECT_EQ(index->header_dirty, 1);
    EXPECT_EQ(get_u32(page_fetch(index->client, 2)), c.left_keys + 1);
    EXPECT_EQ(get_u32(page_fetch(index->client, 1)), c.right_keys);
    const uint8_t* root = page_fetch(index->client, 3);
    EXPECT_EQ(get_u32(root), 1u);
    EXPECT_EQ(get_u32(root + 4), 2u);
    EXPECT_EQ(entry_key(index, root + 4), key(c.left_keys));
    EXPECT_EQ(get_u32(root + 4 + index->header.group_len), 1u);
    release_all(t);
  }
}

namespace {

// Crafted files: a header block and node blocks given entry by entry.
struct crafted {
  uint16_t key_len = 8, keys_per_page = 31, numeric = 1, group_len = 16;
  uint32_t root = 1;
  std::vector<bytes> nodes;  // blocks 1, 2, ...

  bytes file() const {
    bytes f(512 * (nodes.size() + 1), 0);
    put_u32(&f[0], root);
    put_u32(&f[4], uint32_t(nodes.size() + 1));
    put_u16(&f[12], key_len);
    put_u16(&f[14], keys_per_page);
    put_u16(&f[16], numeric);
    put_u16(&f[18], group_len);
    std::memcpy(&f[24], "KEY", 4);
    for (size_t i = 0; i < nodes.size(); ++i) std::memcpy(&f[512 * (i + 1)], nodes[i].data(), 512);
    return f;
  }
  // An inner node: keys[i] with children[i], then the keyless child.
  bytes inner(const std::vector<std::string>& keys, const std::vector<uint32_t>& children) const {
    bytes b(512, 0);
    put_u32(&b[0], uint32_t(keys.size()));
    for (size_t i = 0; i < children.size(); ++i) {
      put_u32(&b[4 + i * group_len], children[i]);
      if (i < keys.size()) std::memcpy(&b[4 + i * group_len + 8], keys[i].data(), key_len);
    }
    return b;
  }
  bytes leaf(const std::vector<std::pair<std::string, uint32_t>>& entries) const {
    bytes b(512, 0);
    put_u32(&b[0], uint32_t(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
      put_u32(&b[4 + i * group_len + 4], entries[i].second);
      std::memcpy(&b[4 + i * group_len + 8], entries[i].first.data(), key_len);
    }
    return b;
  }
};

// Opens a file into a bare table, walks every entry from the first and then
// locates a key; returns the code raised (0 when none) and checks that the
// index is released without a trace.
error_code first_error(const std::string& path, const bytes& file, const std::string& probe_key) {
  write_file(path, file);
  resources before = snapshot();
  bare_table t;
  error_code code = 0;
  try {
    index_handle* index = open_into(t, path);
    ndx_descend(index, probe_before_all, nullptr);
    for (uint8_t* e = ndx_step(index, index->depth, 0); e; e = ndx_step(index, index->depth, 1)) {
    }
    ndx_locate(index, key_ptr(probe_key), 12345);
  } catch (const db_error& e) {
    code = e.code();
  }
  release_all(t);
  EXPECT_EQ(snapshot(), before);
  return code;
}

}  // namespace

TEST(NdxCorrupt, FilesThatCannotBeRightGiveClearErrors) {
  temp_dir dir;
  std::string path = dir.file("bad.ndx");
  // A sound file to break: root 3 over leaves 2 (keys 1 to 15) and 1 (16 to 32).
  bare_table t;
  index_handle* index = open_fresh(t, path, 1, 8);
  for (uint32_t i = 1; i <= 32; ++i) put_entry(index, number_key(i), i);
  release_all(t);
  const bytes good = read_file(path);
  std::string probe = number_key(40);
  ASSERT_EQ(first_error(path, good, probe), 0);

  struct damage {
    const char* what;
    size_t offset;
    bytes with;
    error_code code;
  };
  auto u16 = [](uint16_t v) { return bytes{uint8_t(v), uint8_t(v >> 8)}; };
  auto u32 = [](uint32_t v) { return bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
  const damage cases[] = {
      {"key length 0", 12, u16(0), ERR_NDX_GEOMETRY},
      {"group length too small for the key", 18, u16(12), ERR_NDX_GEOMETRY},
      {"more keys per block than fit", 14, u16(40), ERR_NDX_GEOMETRY},
      {"one key per block", 14, u16(1), ERR_NDX_GEOMETRY},
      {"numeric key not 8 bytes", 12, u16(6), ERR_NDX_GEOMETRY},
      {"root 0", 0, u32(0), ERR_NDX_BLOCK_RANGE},
      {"root at the next free block", 0, u32(4), ERR_NDX_BLOCK_RANGE},
      {"next free below the root", 4, u32(3), ERR_NDX_BLOCK_RANGE},
      {"leaf key count above keys per block", 512, u32(32), ERR_NDX_KEY_COUNT},
      {"huge key count", 512, u32(0xFFFFFFFF), ERR_NDX_KEY_COUNT},
      {"child beyond the file", 3 * 512 + 4, u32(99), ERR_NDX_BLOCK_RANGE},
      {"keyless child is the root itself", 3 * 512 + 4 + 16, u32(3), ERR_NDX_CORRUPT},
      {"leaf turned into a node pointing at itself", 2 * 512 + 4, u32(2), ERR_NDX_TOO_DEEP},
  };
  for (const damage& d : cases) {
    bytes f = good;
    std::memcpy(&f[d.offset], d.with.data(), d.with.size());
    EXPECT_EQ(first_error(path, f, probe), d.code) << d.what;
  }
  bytes cut(good.begin(), good.begin() + 3 * 512);
  EXPECT_EQ(first_error(path, cut, probe), ERR_EOF) << "root block missing";
}

TEST(NdxCorrupt, SharedChildrenAndDeepChainsEnd) {
  temp_dir dir;
  std::string path = dir.file("bad.ndx");
  crafted c;
  std::string five = number_key(5);
  // Every root entry leads to one of two leaves: a walk of the equal keys
  // would go round them many times over.
  std::vector<std::string> keys(31, five);
  std::vector<uint32_t> children;
  for (int i = 0; i < 32; ++i) children.push_back(i % 2 ? 3 : 2);
  c.nodes = {c.inner(keys, children), c.leaf({{five, 1}}), c.leaf({{five, 2}})};
  EXPECT_EQ(first_error(path, c.file(), five), ERR_NDX_CORRUPT);

  // A chain of 25 levels: block i leads to block i + 1.
  crafted chain;
  for (uint32_t b = 1; b <= 24; ++b) chain.nodes.push_back(chain.inner({five}, {b + 1, b + 1}));
  chain.nodes.push_back(chain.leaf({{five, 1}}));
  EXPECT_EQ(first_error(path, chain.file(), five), ERR_NDX_TOO_DEEP);
}

TEST(NdxCorrupt, SplitBeyondTwentyFourLevelsIsRefusedUnchanged) {
  temp_dir dir;
  std::string path = dir.file("deep.ndx");
  for (uint32_t levels : {24u, 23u}) {
    // Two keys per block, every node on the path full.
    crafted c;
    c.numeric = 0;
    c.key_len = 244;
    c.group_len = 252;
    c.keys_per_page = 2;
    std::string a = text_key("A", 244);
    for (uint32_t b = 1; b < levels; ++b) c.nodes.push_back(c.inner({a, a}, {b + 1, b + 1, b + 1}));
    c.nodes.push_back(c.leaf({{a, 1}, {a, 2}}));
    bytes file = c.file();
    write_file(path, file);
    bare_table t;
    index_handle* index = open_into(t, path);
    error_code code = 0;
    try {
      put_entry(index, text_key("B", 244), 3);
    } catch (const db_error& e) {
      code = e.code();
    }
    if (levels == 24) {
      EXPECT_EQ(code, ERR_NDX_TOO_DEEP);
      release_all(t);
      EXPECT_EQ(read_file(path), file);
    } else {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(index->header.root_page, 2 * levels + 1);  // every level split
      ndx_descend(index, probe_after_all, nullptr);
      EXPECT_EQ(index->depth, 23);
      release_all(t);
    }
  }
}
