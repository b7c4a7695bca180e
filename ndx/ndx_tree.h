// Changes to the B-tree: inserting an entry where a search left the path,
// deleting the entry the path points at, and carrying a node's new largest
// key up to the separator that covers it.
//
// Invariants kept by these three operations:
//   1. A node is a leaf exactly when its first entry's child number is 0; all
//      leaves lie at one depth and carry the record numbers.
//   2. A leaf holds at most keys_per_page entries; an inner node at most
//      keys_per_page keys plus its keyless last entry, which is only the
//      4-byte child number after the last key.
//   3. Entries are in ascending key order; equal keys stay together, and a
//      new equal key goes after the existing ones.
//   4. The key of an inner entry equals the largest key of its child's
//      subtree; the subtree under the keyless entry holds keys greater than
//      or equal to every key of the node.
//   5. Every move inside a node copies whole keyed entries plus the 4-byte
//      child number that follows the last of them, never a whole entry for
//      the keyless one; a newly taken block starts as 512 zero bytes.
//
// A split of a full node takes the next free block N for its first half and
// leaves the rest in the old node, as the split rule below says; the
// separator (N's largest key, child N) goes in front of the old node's entry
// in the parent. A root split takes one more block for the new root, so the
// tree grows only at the top. Deletion never merges: a node shrinks until its last entry
// goes, and then its parent's entry for it goes instead. When the last entry
// of the whole index goes, the root becomes an empty leaf again (key count,
// first child and record number zero), whatever its height was.
//
// The path levels above the changed leaf are stale afterwards: callers mark
// the path invalid (depth = -1) after every change.
#ifndef NDX_NDX_TREE_H
#define NDX_NDX_TREE_H

#include <cstdint>

struct index_handle;

// The split rule: how a full node divides, and the bytes it leaves behind.
// The insertion below and the bulk build's replay of it (ndx_bulk_replay.h)
// both follow it, so that both leave the same blocks.
//
// A full node holds its limit of entries: keys_per_page keys in a leaf; in
// an inner node as many keys and the keyless last entry. Of these:
//   - the first `half` entries and the 4-byte child number after them are
//     copied to the new block; in an inner node the last copied entry
//     becomes the new block's keyless one;
//   - the other keys - half entries and the child number after them move to
//     the old node's front. Its slots from its new key count on keep the
//     bytes they held, so slot j there holds the entry the split moved to
//     slot j - half (what a later shrink of the node leaves past its count).

// The entries copied to the new block.
constexpr uint32_t ndx_split_half(uint32_t keys_per_page, bool inner) {
  return (keys_per_page + (inner ? 1u : 0u)) / 2;
}
// The new block's key count.
constexpr uint32_t ndx_split_new_keys(uint32_t keys_per_page, bool inner) {
  return ndx_split_half(keys_per_page, inner) - (inner ? 1u : 0u);
}
// The old node's key count after the split of a node of `keys` keys.
constexpr uint32_t ndx_split_kept_keys(uint32_t keys, uint32_t keys_per_page, bool inner) {
  return keys - ndx_split_half(keys_per_page, inner);
}
// The slot, just after a split, whose entry the old node's slot `slot` (at
// or past its new key count) still holds the bytes of.
constexpr uint32_t ndx_split_left_behind(uint32_t slot, uint32_t keys_per_page, bool inner) {
  return slot - ndx_split_half(keys_per_page, inner);
}

// Inserts the group_len-byte entry in front of the entry at the level's
// position (a leaf entry when its child number is 0, a separator otherwise).
// Raises 0x3013 before changing anything when the tree already has 24
// levels and every node on the path is full.
void ndx_insert(index_handle* index, int level, const uint8_t* entry);
// Removes the entry at the level's position.
void ndx_delete(index_handle* index, int level);
// Makes the separator that covers the level's node hold key (key_len bytes).
void ndx_replace_max(index_handle* index, int level, const uint8_t* key);

#endif  // NDX_NDX_TREE_H
