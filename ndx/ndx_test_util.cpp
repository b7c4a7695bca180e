#include "ndx/ndx_test_util.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <stdexcept>

#include "dbcore/bytes.h"
#include "dbcore/error.h"
#include "dbcore/memory.h"
#include "dbcore/platform.h"
#include "ndx/ndx.h"
#include "ndx/ndx_handle.h"
#include "ndx/ndx_search.h"
#include "ndx/ndx_tree.h"

namespace ndxtest {

tree_source file_source(const bytes& file) {
  if (file.size() < 512) throw std::runtime_error("no header block");
  tree_source s;
  s.root = get_u32(&file[0]);
  s.next_free = get_u32(&file[4]);
  s.key_len = get_u16(&file[12]);
  s.keys_per_page = get_u16(&file[14]);
  s.numeric = get_u16(&file[16]);
  s.group_len = get_u16(&file[18]);
  // The bytes are captured by copy, so the source stays usable after the caller's vector is gone.
  s.block = [file](uint32_t b) {
    // Widened to 64 bits because block 8388607 would otherwise give an end offset of 2^32, which
    // wraps to 0 and passes. In a 1024-byte file block 1 is accepted and block 2 throws.
    if ((uint64_t(b) + 1) * 512 > file.size()) throw std::runtime_error("block past the file end");
    return bytes(file.begin() + b * 512, file.begin() + (b + 1) * 512);
  };
  return s;
}

// The header values are taken at the call while blocks are read later through the handle. The
// index must therefore stay open during a walk, and a change to the tree calls for a new source.
tree_source open_source(index_handle* index) {
  tree_source s;
  s.root = index->header.root_page;
  s.next_free = index->header.next_free_page;
  s.key_len = index->header.key_len;
  s.keys_per_page = index->header.keys_per_page;
  s.numeric = index->header.numeric;
  s.group_len = index->header.group_len;
  s.block = [index](uint32_t b) {
    const uint8_t* p = page_fetch(index->client, b);
    return bytes(p, p + 512);
  };
  return s;
}

bool key_less::operator()(const std::string& a, const std::string& b) const {
  if (numeric) return get_f64(reinterpret_cast<const uint8_t*>(a.data())) <
                      get_f64(reinterpret_cast<const uint8_t*>(b.data()));
  return a < b;  // char_traits<char> compares as unsigned bytes
}

std::vector<tree_entry> model_entries(const model& m) {
  std::vector<tree_entry> out;
  for (const auto& [k, r] : m) out.push_back({k, r});
  return out;
}

// The key is the double's bytes in memory, not its decimal text.
std::string number_key(double d) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &d, 8);
  return s;
}

// With key_len 4, "ABCDEF" becomes "ABCD" and "AB" becomes "AB" plus two zero bytes.
std::string text_key(const std::string& text, size_t key_len) {
  std::string s = text.substr(0, key_len);
  s.resize(key_len, '\0');
  return s;
}

namespace {

// One walker serves the whole recursion: seen spans all branches, and leaf_level stays -1 until
// the first leaf sets the depth the others must match.
struct walker {
  const tree_source& src;
  bool record_order;
  tree_walk& out;
  std::set<uint32_t> seen;
  int leaf_level = -1;

  [[noreturn]] void fail(const std::string& what, uint32_t block) {
    throw std::runtime_error(what + " (block " + std::to_string(block) + ")");
  }

  // Walks the subtree of block; returns its largest key (empty when empty).
  std::string node(uint32_t block, int level) {
    if (block == 0 || block >= src.next_free) fail("child number outside the file", block);
    // Marking the block before reading its children is what ends a cycle of child numbers.
    if (!seen.insert(block).second) fail("block reached twice", block);
    if (level >= NDX_MAX_DEPTH) fail("deeper than 24 levels", block);
    bytes b = src.block(block);
    uint32_t k = get_u32(&b[0]);
    // Checked before the count is used to compute entry offsets in the block.
    if (k > src.keys_per_page) fail("key count above keys per block", block);
    bool leaf = get_u32(&b[4]) == 0;
    tree_node n{block, level, leaf, {}, {}};
    // Entries start after the 4-byte count, each with a child number, a record number and then the
    // key. With group_len 16, the key of entry 2 starts at 4 + 32 + 8 = 44.
    auto key_at = [&](uint32_t i) {
      return std::string(reinterpret_cast<const char*>(&b[4 + i * src.group_len + 8]), src.key_len);
    };
    std::string largest;
    if (leaf) {
      if (leaf_level < 0) leaf_level = level;
      if (level != leaf_level) fail("leaves at different depths", block);
      if (k == 0 && level != 0) fail("empty leaf below the root", block);
      if (get_u32(&b[4 + k * src.group_len]) != 0) fail("leaf's trailing child not zero", block);
      for (uint32_t i = 0; i < k; ++i) {
        const uint8_t* e = &b[4 + i * src.group_len];
        if (get_u32(e) != 0) fail("child number in a leaf entry", block);
        n.keys.push_back(key_at(i));
        out.entries.push_back({key_at(i), get_u32(e + 4)});
      }
      if (k) largest = key_at(k - 1);
      out.nodes.push_back(n);
      return largest;
    }
    // Runs to k inclusive because an inner node with k keys has k + 1 children, the last without a
    // key.
    for (uint32_t i = 0; i <= k; ++i) {
      const uint8_t* e = &b[4 + i * src.group_len];
      n.children.push_back(get_u32(e));
      if (i < k) {
        n.keys.push_back(key_at(i));
        if (get_u32(e + 4) != 0) fail("record number in an inner entry", block);
      }
    }
    out.nodes.push_back(n);
    for (uint32_t i = 0; i <= k; ++i) {
      if (i > 0 && n.children[i] == 0) fail("inner entry without a child", block);
      std::string max = node(n.children[i], level + 1);
      if (max.empty()) fail("empty subtree", n.children[i]);
      if (i < k && max != n.keys[i]) fail("inner key is not its subtree's largest", block);
      // The last child's largest key has no key here to match, so it is passed up and checked
      // against the ancestor's entry.
      largest = max;
    }
    return largest;
  }
};

}  // namespace

tree_walk walk_tree(const tree_source& source, bool equal_in_record_order) {
  tree_walk out;
  walker w{source, equal_in_record_order, out, {}, -1};
  try {
    if (source.root == 0 || source.root >= source.next_free) throw std::runtime_error("root outside the file");
    w.node(source.root, 0);
    out.height = w.leaf_level + 1;
    key_less less{source.numeric != 0};
    for (size_t i = 1; i < out.entries.size(); ++i) {
      const tree_entry& a = out.entries[i - 1];
      const tree_entry& b = out.entries[i];
      if (less(b.key, a.key)) throw std::runtime_error("keys out of order at entry " + std::to_string(i));
      // Neither key being less means they are equal; the <= also rejects the same record listed
      // twice under one key.
      if (equal_in_record_order && !less(a.key, b.key) && b.recno <= a.recno)
        throw std::runtime_error("equal keys out of record order at entry " + std::to_string(i));
    }
  } catch (const std::exception& e) {
    // Entries and nodes gathered before the failure stay in the result.
    out.error = e.what();
  }
  return out;
}

index_handle* open_into(bare_table& t, const std::string& path, int16_t slot) {
  if (t.table.index_slots[slot]) throw std::runtime_error("slot in use");
  t.table.index_slots[slot] = ndx_open_file(path.c_str());
  return t.table.index_slots[slot];
}

index_handle* open_fresh(bare_table& t, const std::string& path, uint8_t numeric, int16_t key_len) {
  std::remove(path.c_str());  // the create is exclusive
  ndx_create(path.c_str(), "KEY", numeric, key_len);
  return open_into(t, path, 1);
}

void release_slot(bare_table& t, int16_t slot) {
  index_handle* index = t.table.index_slots[slot];
  // Cleared before the release, so the slot holds no stale pointer if the release raises.
  t.table.index_slots[slot] = nullptr;
  if (index) ndx_release(index);
}

void release_all(bare_table& t) {
  std::optional<db_error> failure;
  for (int16_t slot = 0; slot < INDEX_SLOTS; ++slot)
    run_guarded([&] { release_slot(t, slot); }, failure);
  if (failure) reraise(*failure);
}

void put_entry(index_handle* index, const std::string& key, uint32_t recno) {
  auto k = reinterpret_cast<const uint8_t*>(key.data());
  if (ndx_locate(index, k, recno)) throw std::runtime_error("entry already listed");
  // Zero-filled so that the child number is 0, as the walker requires of a leaf entry.
  bytes entry(index->header.group_len, 0);
  put_u32(&entry[4], recno);
  std::memcpy(&entry[8], key.data(), index->header.key_len);
  ndx_insert(index, index->depth, entry.data());
  index->depth = -1;
}

void remove_entry(index_handle* index, const std::string& key, uint32_t recno) {
  if (!ndx_locate(index, reinterpret_cast<const uint8_t*>(key.data()), recno))
    throw std::runtime_error("entry not listed");
  ndx_delete(index, index->depth);
  index->depth = -1;
}

resources snapshot() {
  // Creating the pool first keeps its own allocation from showing up as a difference between two
  // snapshots.
  ndx_shared_pool();  // lives to the end of the program once it exists
  ndx_set_pool_budget(ndx_pool_budget());
  return {memory_usage(TAG_HANDLE).blocks, memory_usage(TAG_SEPARATOR).blocks,
          memory_usage(TAG_POOL).blocks, plat_open_count()};
}

std::ostream& operator<<(std::ostream& out, const resources& r) {
  return out << "{handles " << r.handles << ", separators " << r.separators << ", pool blocks "
             << r.pool_blocks << ", open files " << r.open_files << "}";
}

}  // namespace ndxtest
