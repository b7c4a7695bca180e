// Test support for the index engine: one walker that checks a whole tree,
// a model of what the index should list, indexes in the slots of a bare
// table, and a snapshot of the resources a test must give back.
#ifndef NDX_NDX_TEST_UTIL_H
#define NDX_NDX_TEST_UTIL_H

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ndx/ndx_format.h"
#include "table/dbf.h"
#include "table/table_test_util.h"
#include "testsupport/test_support.h"

namespace ndxtest {

using bytes = std::vector<uint8_t>;

// Where the walker reads a tree: the header values and a block reader.
struct tree_source {
  uint32_t root = 0, next_free = 0;
  uint16_t key_len = 0, keys_per_page = 0, numeric = 0, group_len = 0;
  std::function<bytes(uint32_t)> block;
};
// A closed file's bytes (header from block 0).
tree_source file_source(const bytes& file);
// An open index, read through the pool with its working header copy.
tree_source open_source(index_handle* index);

struct tree_entry {
  std::string key;  // key_len bytes
  uint32_t recno;
  bool operator==(const tree_entry&) const = default;
};

struct tree_node {
  uint32_t block;
  int level;
  bool leaf;
  std::vector<std::string> keys;   // keyed entries
  std::vector<uint32_t> children;  // inner: keys.size() + 1 child blocks
};

struct tree_walk {
  std::string error;  // empty when every invariant holds
  std::vector<tree_entry> entries;  // leaf entries in index order
  std::vector<tree_node> nodes;     // every reachable node, depth first
  int height = 0;
};

// Walks every reachable node and checks: key counts within keys_per_page,
// child numbers within the file and never reached twice, all leaves at one
// depth, only the root empty, every inner key equal to the largest key of its
// child's subtree, leaf entries in ascending key order and (when
// equal_in_record_order) equal keys in ascending record order, a leaf's 4
// bytes after its last entry zero.
tree_walk walk_tree(const tree_source& source, bool equal_in_record_order);

// Key order of the index: doubles as numbers, characters as unsigned bytes.
struct key_less {
  bool numeric;
  bool operator()(const std::string& a, const std::string& b) const;
};
// What an index should list: multimap keeps equal keys in insertion order.
using model = std::multimap<std::string, uint32_t, key_less>;
std::vector<tree_entry> model_entries(const model& m);

std::string number_key(double d);
// A character key: text cut or followed by zero bytes to key_len.
std::string text_key(const std::string& text, size_t key_len);

using tabletest::bare_table;

// Opens an index file into a bare table's slot and returns it.
index_handle* open_into(bare_table& t, const std::string& path, int16_t slot = 1);
// Creates an index file, opens it into a bare table's slot 1 and returns it.
index_handle* open_fresh(bare_table& t, const std::string& path, uint8_t numeric, int16_t key_len);
// Empties a bare table's slot, releasing its index (raising what the release
// raises); nothing for an empty slot.
void release_slot(bare_table& t, int16_t slot);
// The same for every slot; the first failure is raised after all of them.
void release_all(bare_table& t);
// Adds (key, recno) where ndx_locate puts it; removes the entry; both leave
// the path invalid as the commit does.
void put_entry(index_handle* index, const std::string& key, uint32_t recno);
void remove_entry(index_handle* index, const std::string& key, uint32_t recno);

// Resources a test must give back: live blocks per tag of the index engine
// and the open descriptors. Drops the shared pool's pages first.
struct resources {
  uint32_t handles, separators, pool_blocks;
  int open_files;
  bool operator==(const resources&) const = default;
};
resources snapshot();
std::ostream& operator<<(std::ostream& out, const resources& r);

}  // namespace ndxtest

#endif  // NDX_NDX_TEST_UTIL_H
