// Key search in the B-tree: comparing keys, descending from the root, walking
// entry by entry across nodes, and locating one exact entry.
//
// A search key is always key_len bytes: a double for numeric indexes, for
// character indexes the characters followed by zero bytes, the same bytes an
// entry holds (ndx_keys.h builds them). While exact_compare is 0 a character
// search key is compared only over its text up to the first zero byte, so it
// matches every key that begins with it; while it is 1, over the whole key.
//
// After a descent the path (path_stack, depth) leads from the root (level 0)
// to a leaf (level depth); each level holds its block, the position of the
// current entry and the node's entry count. Walking with ndx_step keeps the
// path on the current entry, so every leaf entry is visited in key order.
#ifndef NDX_NDX_SEARCH_H
#define NDX_NDX_SEARCH_H

#include <cstdint>

struct index_handle;

extern uint8_t exact_compare;
void set_exact(uint8_t flag);

// Answers -1, 0 or 1: the search key is less than, equal to or greater than
// the entry's key bytes.
using ndx_compare_fn = int (*)(index_handle* index, const uint8_t* search, const uint8_t* entry_key);

int ndx_compare(index_handle* index, const uint8_t* search, const uint8_t* entry_key);
// Exact comparison that answers 1 for equal keys, so a descent with it stops
// at the first entry with a greater key: where a new entry with that key goes.
int ndx_compare_after(index_handle* index, const uint8_t* search, const uint8_t* entry_key);
// Probes for a descent: to position 0 of the first leaf, or past the last
// entry of the last leaf.
int probe_before_all(index_handle* index, const uint8_t* search, const uint8_t* entry_key);
int probe_after_all(index_handle* index, const uint8_t* search, const uint8_t* entry_key);

// Fills the path down to a leaf, stopping in each node at the first entry
// that compares equal or less (the keyless last entry of an inner node, or
// past a leaf's last key, when none does). Returns the record number of the
// leaf entry reached when it compared equal, else 0.
uint32_t ndx_descend(index_handle* index, ndx_compare_fn compare, const uint8_t* search);
// The same descent, finding each node's stopping entry by binary search. The
// position is the same as the scan's wherever the node's keys are in order
// and compare is monotonic over them, which holds for the indexes a build
// creates itself; the build pass uses it, every other search scans.
uint32_t ndx_descend_ordered(index_handle* index, ndx_compare_fn compare, const uint8_t* search);

// The leaf level of the path; -1 when the path is not valid.
int16_t ndx_path_depth(const index_handle* index);

// Moves the position at a level by delta (-1, 0, +1) and returns the entry now
// current, or null at either end of the index (the path is then unchanged).
// REQUIRES: a valid path (depth >= 0) and 0 <= level <= depth.
uint8_t* ndx_step(index_handle* index, int level, int delta);

// 1 when the index holds key with recno; the path is left on that entry, or
// else at the insertion point for it: after every entry with an equal key,
// before the first greater one. Compares exactly; exact_compare is restored.
int16_t ndx_locate(index_handle* index, const uint8_t* key, uint32_t recno);

#endif  // NDX_NDX_SEARCH_H
