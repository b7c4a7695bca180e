#include "ndx/ndx_search.h"

#include <bit>
#include <cstring>

#include "dbcore/bytes.h"
#include "dbcore/error.h"
#include "dbcore/internal_sites.h"
#include "ndx/ndx_handle.h"

uint8_t exact_compare = 0;

void set_exact(uint8_t flag) { exact_compare = flag; }

namespace {

int compare_keys(const index_handle* index, const uint8_t* search, const uint8_t* entry_key,
                 bool exact) {
  if (index->header.numeric) {
    double d = get_f64(search) - get_f64(entry_key);
    return d < 0 ? -1 : d > 0 ? 1 : 0;
  }
  size_t len = index->header.key_len;
  if (!exact) len = strnlen(reinterpret_cast<const char*>(search), len);
  int c = std::memcmp(search, entry_key, len);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

int ndx_compare(index_handle* index, const uint8_t* search, const uint8_t* entry_key) {
  return compare_keys(index, search, entry_key, exact_compare != 0);
}

int ndx_compare_after(index_handle* index, const uint8_t* search, const uint8_t* entry_key) {
  return compare_keys(index, search, entry_key, true) < 0 ? -1 : 1;
}

int probe_before_all(index_handle*, const uint8_t*, const uint8_t*) { return -1; }

int probe_after_all(index_handle*, const uint8_t*, const uint8_t*) { return 1; }

namespace {

// memcmp(a, b, len) < 0, inline: eight bytes at a time, compared as
// big-endian numbers (the order of their unsigned bytes).
bool bytes_less(const uint8_t* a, const uint8_t* b, size_t len) {
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y;
    }
  }
  for (; i < len; ++i)
    if (a[i] != b[i]) return a[i] < b[i];
  return false;
}

// The position of the first keyed entry that compares equal or less (keys
// when none does), with the answer there (1 past the last key).
int scan_node(index_handle* index, const ndx_node& node, ndx_compare_fn compare,
              const uint8_t* search, int* answer) {
  int pos = 0;
  *answer = 1;
  for (; pos < node.keys; ++pos) {
    *answer = compare(index, search, ndx_entry(index, node.data, pos) + ENTRY_KEY);
    if (*answer <= 0) break;
  }
  return pos;
}

template <typename Compare>
int bisect(index_handle* index, const ndx_node& node, Compare compare, int* answer) {
  int lo = 0, hi = node.keys;  // the stopping entry lies in [lo, hi]
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (compare(ndx_entry(index, node.data, mid) + ENTRY_KEY) > 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  *answer = lo < node.keys ? compare(ndx_entry(index, node.data, lo) + ENTRY_KEY) : 1;
  return lo;
}

int bisect_node(index_handle* index, const ndx_node& node, ndx_compare_fn compare,
                const uint8_t* search, int* answer) {
  // The build's own comparison, inlined: it runs for every key of every record.
  if (compare == ndx_compare_after) {
    if (index->header.numeric) {
      double key = get_f64(search);
      return bisect(index, node, [key](const uint8_t* e) { return key < get_f64(e) ? -1 : 1; }, answer);
    }
    size_t len = index->header.key_len;
    return bisect(
        index, node, [search, len](const uint8_t* e) { return bytes_less(search, e, len) ? -1 : 1; },
        answer);
  }
  return bisect(index, node, [&](const uint8_t* e) { return compare(index, search, e); }, answer);
}

using node_search = int (*)(index_handle*, const ndx_node&, ndx_compare_fn, const uint8_t*, int*);

uint32_t descend(index_handle* index, ndx_compare_fn compare, const uint8_t* search,
                 node_search find) {
  ndx_check_geometry(index);
  index->depth = -1;
  uint32_t block = index->header.root_page;
  for (int level = 0;; ++level) {
    // A chain of child numbers longer than the path, a cycle among them
    // included, ends here.
    if (level >= NDX_MAX_DEPTH) ndx_corrupt(index, ERR_NDX_TOO_DEEP);
    ndx_node node = ndx_fetch_node(index, block, false);
    ndx_level& l = index->path_stack[level];
    l.block = block;
    l.count = uint8_t(node.entries);
    int answer;
    int pos = find(index, node, compare, search, &answer);
    l.position = uint8_t(pos);
    uint8_t* entry = ndx_entry(index, node.data, pos);
    if (node.leaf) {
      index->depth = int16_t(level);
      return pos < node.keys && answer == 0 ? get_u32(entry + ENTRY_RECNO) : 0;
    }
    block = get_u32(entry + ENTRY_CHILD);
  }
}

}  // namespace

uint32_t ndx_descend(index_handle* index, ndx_compare_fn compare, const uint8_t* search) {
  return descend(index, compare, search, scan_node);
}

uint32_t ndx_descend_ordered(index_handle* index, ndx_compare_fn compare, const uint8_t* search) {
  return descend(index, compare, search, bisect_node);
}

int16_t ndx_path_depth(const index_handle* index) { return index->depth; }

uint8_t* ndx_step(index_handle* index, int level, int delta) {
  if (index->depth < 0 || level < 0 || level > index->depth)
    raise_internal(ERR_INTERNAL, internal_check::STEP_OFF_PATH);
  ndx_level& l = index->path_stack[level];
  bool want_leaf = level == index->depth;
  int pos = l.position + delta;
  if (pos >= 0 && pos < l.count) {
    ndx_node node = ndx_fetch_node(index, l.block, false);
    if (node.leaf != want_leaf || node.entries != l.count) ndx_corrupt(index);
    l.position = uint8_t(pos);
    return ndx_entry(index, node.data, pos);
  }
  if (level == 0) return nullptr;
  uint8_t* parent = ndx_step(index, level - 1, delta);
  if (!parent) return nullptr;
  uint32_t child = get_u32(parent + ENTRY_CHILD);
  ndx_node node = ndx_fetch_node(index, child, false);
  // All leaves lie at one depth, and only the root may be an empty leaf.
  if (node.leaf != want_leaf || node.entries == 0) ndx_corrupt(index);
  l.block = child;
  l.count = uint8_t(node.entries);
  l.position = uint8_t(delta > 0 ? 0 : node.entries - 1);
  return ndx_entry(index, node.data, l.position);
}

int16_t ndx_locate(index_handle* index, const uint8_t* key, uint32_t recno) {
  uint8_t saved = exact_compare;
  int16_t result = 0;
  guarded(
      [&] {
        exact_compare = 1;
        if (ndx_descend(index, ndx_compare, key) == 0) return;
        ndx_level& leaf = index->path_stack[index->depth];
        // A walk through more leaves than the file has blocks goes round in
        // circles: child numbers shared between nodes.
        uint32_t leaves = 0;
        uint32_t block = leaf.block;
        uint8_t* entry = ndx_step(index, index->depth, 0);
        for (;;) {
          if (get_u32(entry + ENTRY_RECNO) == recno) {
            result = 1;
            break;
          }
          entry = ndx_step(index, index->depth, 1);
          if (!entry) {
            leaf.position = uint8_t(leaf.count);  // past the last entry: append
            break;
          }
          if (leaf.block != block) {
            block = leaf.block;
            if (++leaves > index->header.next_free_page) ndx_corrupt(index);
          }
          if (ndx_compare(index, key, entry + ENTRY_KEY) != 0) break;
        }
      },
      [&] { exact_compare = saved; });
  exact_compare = saved;
  return result;
}
