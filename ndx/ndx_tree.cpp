#include "ndx/ndx_tree.h"

#include <cstring>

#include "dbcore/bytes.h"
#include "dbcore/error.h"
#include "dbcore/internal_sites.h"
#include "dbcore/memory.h"
#include "ndx/ndx_handle.h"

namespace {

int entry_limit(const index_handle* index, bool inner) {
  return index->header.keys_per_page + (inner ? 1 : 0);
}

// Takes the next free block for a new node, zero-filled.
uint8_t* take_block(index_handle* index, uint32_t* number) {
  uint32_t n = index->header.next_free_page;
  if (n == UINT32_MAX) ndx_corrupt(index, ERR_NDX_BLOCK_RANGE);
  // Fetched while it is still the next free block, so it is not read.
  uint8_t* data = page_fetch_for_write(index->client, n);
  index->header.next_free_page = n + 1;
  index->header_dirty = 1;
  std::memset(data, 0, NDX_BLOCK_SIZE);
  *number = n;
  return data;
}

void check_level(const index_handle* index, int level) {
  if (index->depth < 0 || level < 0 || level > index->depth)
    raise_internal(ERR_INTERNAL, internal_check::LEVEL_OFF_PATH);
}

// True when inserting at the leaf would split every node up to the root.
bool path_full(const index_handle* index) {
  for (int level = index->depth; level >= 0; --level)
    if (index->path_stack[level].count < entry_limit(index, level != index->depth)) return false;
  return true;
}

void split(index_handle* index, int level, bool inner) {
  const uint16_t g = index->header.group_len;
  const uint16_t kpp = index->header.keys_per_page;
  ndx_level& l = index->path_stack[level];
  int half = int(ndx_split_half(kpp, inner));
  // The separator entry, zero-filled and freed on every way out. Allocated
  // before any block changes, so that running out of memory leaves the tree
  // as it was.
  tagged_block<uint8_t> separator(tagged_calloc(1, g, TAG_SEPARATOR));

  uint32_t left_block;
  uint8_t* left = take_block(index, &left_block);
  ndx_node old = ndx_fetch_node(index, l.block, true);
  int keys = old.keys;
  std::memcpy(left + NODE_ENTRIES, old.data + NODE_ENTRIES, size_t(half) * g + CHILD_SIZE);
  put_u32(left + NODE_KEY_COUNT, ndx_split_new_keys(kpp, inner));
  std::memmove(old.data + NODE_ENTRIES, ndx_entry(index, old.data, half),
               size_t(keys - half) * g + CHILD_SIZE);
  put_u32(old.data + NODE_KEY_COUNT, ndx_split_kept_keys(uint32_t(keys), kpp, inner));

  std::memcpy(separator.get() + ENTRY_KEY, ndx_entry(index, left, half - 1) + ENTRY_KEY,
              index->header.key_len);
  put_u32(separator.get() + ENTRY_CHILD, left_block);
  if (level > 0) {
    // The parent's position is the entry leading to the old node: the
    // separator lands in front of it.
    ndx_insert(index, level - 1, separator.get());
  } else {
    uint32_t root_block;
    uint8_t* root = take_block(index, &root_block);
    put_u32(root + NODE_KEY_COUNT, 1);
    std::memcpy(root + NODE_ENTRIES, separator.get(), g);
    put_u32(ndx_entry(index, root, 1) + ENTRY_CHILD, l.block);
    index->header.root_page = root_block;
  }

  if (l.position < half) {
    l.block = left_block;
  } else {
    l.position = uint8_t(l.position - half);
  }
}

}  // namespace

void ndx_insert(index_handle* index, int level, const uint8_t* entry) {
  check_level(index, level);
  const uint16_t g = index->header.group_len;
  bool inner = get_u32(entry + ENTRY_CHILD) != 0;
  int limit = entry_limit(index, inner);
  ndx_level& l = index->path_stack[level];

  ndx_node node = ndx_fetch_node(index, l.block, false);
  if (node.leaf == inner || node.entries != l.count || l.position > node.keys) ndx_corrupt(index);
  if (level == index->depth && index->depth + 1 >= NDX_MAX_DEPTH && path_full(index))
    raise_error(ERR_NDX_TOO_DEEP, index->path);
  if (node.entries >= limit) split(index, level, inner);

  node = ndx_fetch_node(index, l.block, true);
  uint8_t* at = ndx_entry(index, node.data, l.position);
  std::memmove(at + g, at, size_t(node.keys - l.position) * g + CHILD_SIZE);
  std::memcpy(at, entry, g);
  put_u32(node.data + NODE_KEY_COUNT, uint32_t(node.keys + 1));
}

void ndx_delete(index_handle* index, int level) {
  check_level(index, level);
  const uint16_t g = index->header.group_len;
  ndx_level& l = index->path_stack[level];
  ndx_node node = ndx_fetch_node(index, l.block, false);
  int pos = l.position;
  if (node.entries != l.count || pos >= node.entries) ndx_corrupt(index);

  if (node.entries == 1) {
    if (level > 0) {
      // The node would be empty: it stays as it is, unreferenced, and its
      // parent's entry for it goes.
      ndx_delete(index, level - 1);
      return;
    }
    node = ndx_fetch_node(index, l.block, true);
    if (node.leaf) {
      put_u32(node.data + NODE_KEY_COUNT, 0);
    } else {
      // The last key of a tree that has split: the root becomes an empty
      // leaf, as a new index's root is.
      std::memset(node.data, 0, NODE_ENTRIES + ENTRY_KEY);
    }
    return;
  }

  if (pos == node.entries - 1) {
    // The entry before becomes the last one (in an inner node, the keyless
    // one, keeping its child number): its key is the node's new largest.
    if (level > 0) {
      stack_scratch key(index->header.key_len);
      std::memcpy(key.data(), ndx_entry(index, node.data, pos - 1) + ENTRY_KEY,
                  index->header.key_len);
      ndx_replace_max(index, level - 1, key.data());
    }
    node = ndx_fetch_node(index, l.block, true);
    put_u32(node.data + NODE_KEY_COUNT, uint32_t(node.keys - 1));
    return;
  }

  node = ndx_fetch_node(index, l.block, true);
  uint8_t* at = ndx_entry(index, node.data, pos);
  std::memmove(at, at + g, size_t(node.keys - pos - 1) * g + CHILD_SIZE);
  put_u32(node.data + NODE_KEY_COUNT, uint32_t(node.keys - 1));
}

void ndx_replace_max(index_handle* index, int level, const uint8_t* key) {
  check_level(index, level);
  for (; level >= 0; --level) {
    ndx_level& l = index->path_stack[level];
    if (l.position + 1 < l.count) {
      ndx_node node = ndx_fetch_node(index, l.block, true);
      if (node.entries != l.count) ndx_corrupt(index);
      std::memcpy(ndx_entry(index, node.data, l.position) + ENTRY_KEY, key, index->header.key_len);
      return;
    }
    // The path passes through the keyless last entry: the separator lies
    // further up, or nowhere for the largest key of the whole tree.
  }
}
