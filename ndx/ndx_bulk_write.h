// The block writer of the bulk build: every block of the index, filled from
// the replayed tree (ndx_bulk_replay.h) and the keys in their sorted order.
//
// A leaf holds a run of consecutive ranks, so the leaves are filled from the
// sorted keys read once, in order; an inner node's slots hold ranks, whose
// keys are copied in. Bytes that the moves of a build leave behind past a
// node's last entry are written as the build leaves them:
//   - in a leaf that never split they are zero; in one that did, slot j past
//     the key count holds the entry that was there when the node was last
//     full, which is the entry at slot ndx_split_left_behind(j) just after
//     that split (ndx_tree.h): one of the node's entries with a record
//     number below the record whose insertion split it;
//   - inner nodes are replayed slot by slot (child number and key apart), as
//     their moves copy them.
//
// Both write blocks 1 to the tree's next free block - 1 (not the header)
// through an ndx_block_writer, and raise ndx_corrupt's error when the tree
// and the keys disagree (a fault of the build, never of a file), a write's
// error when one fails.
#ifndef NDX_NDX_BULK_WRITE_H
#define NDX_NDX_BULK_WRITE_H

#include <cstddef>
#include <cstdint>
#include <vector>

struct index_handle;
class bulk_merge;
class bulk_replay;
class bulk_spill_file;

// The shape of the index's entries.
struct bulk_geometry {
  uint16_t key_len;
  uint16_t group_len;
  uint16_t keys_per_page;
};

// The keys are in memory (keys: key_len bytes a record, in record order;
// order: their places in key order): every block in block order, so that
// the writes are long ones (a third of the time of a write per leaf).
// REQUIRES: the tree was replayed without a file.
void bulk_write_from_memory(index_handle* index, const bulk_geometry& shape,
                            const bulk_replay& tree, const std::vector<uint8_t>& keys,
                            const std::vector<uint32_t>& order);

// The largest window of bulk_write_in_key_order: past a few megabytes a
// window only takes memory (the writes are as long either way). With two
// cores or more the next window is read back while one is written: twice
// this in all.
constexpr size_t BULK_WINDOW_MAX = size_t(8) << 20;

// The keys come from the merge (restarted here), once, in order, and the
// blocks are filled in key order as they pass. A file of at most image_max
// bytes is made in memory and written in block order, in long writes,
// rather than a write per block; a larger one is gathered by windows of
// block numbers (of at most image_max bytes, and at most 16 MiB) in the file
// of runs past all it holds, then each window is made in memory and written
// in block order. When that memory cannot be had (or image_max is under a
// block), a write per block it is: the bytes are the same. spill: where the
// replay wrote out subtrees. Throws std::bad_alloc when memory runs out.
void bulk_write_in_key_order(index_handle* index, const bulk_geometry& shape,
                             const bulk_replay& tree, bulk_spill_file& spill, bulk_merge& merge,
                             size_t image_max);

#endif  // NDX_NDX_BULK_WRITE_H
