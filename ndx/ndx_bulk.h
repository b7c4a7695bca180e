// The bulk build of a new index: the blocks that adding the keys of records
// 1 to n one by one, in record order (ndx_add_new_entry), would leave, made
// without that descent and insertion per record.
//
// Why it gives the same bytes: where a key goes depends only on how it
// compares with the keys already in (after every equal one, before the first
// greater one), so inserting keys in record order is inserting their ranks,
// their positions in the order sorted by (key, record number). The keys are
// sorted once (in memory, or in runs on disk merged afterwards), the
// insertions and splits are replayed on ranks (nodes hold counts and ranks,
// not key bytes) taking block numbers as the build takes them, and then
// every block is written. A leaf always holds a run of consecutive ranks, so
// the leaves are filled from the sorted keys read once, in order.
//
// What it keeps, with the keys in runs on disk: the ranks reach the replay
// through the file of runs, a run at a time; a subtree whose range of ranks
// is full (no later key can change it) is written out to that file once the
// nodes in memory pass a bound; and the blocks are written in key order as
// the sorted keys pass, each inner node holding its keys only while the walk
// is inside it. Memory then grows with the part of the tree still growing:
// next to nothing for keys that come in key order or in long runs of equal
// keys, most of the tree for keys in random order (ten million keys of 4
// a block: the whole build within 116 MB).
//
// The parts, each in a file of its own:
//   ndx_bulk_order.h   key order, and the sort of a run in memory;
//   ndx_bulk_runs.h    runs on disk and their merge (with its picks);
//   ndx_bulk_ranks.h   the rank structures the replay searches;
//   ndx_bulk_replay.h  the replay of the insertions and splits, on ranks;
//   ndx_bulk_write.h   the blocks, filled from the replay and the keys.
//
// Where the rules cannot be replayed the caller builds another way: a key
// that is not a number (NaN, which mkindex refuses before it gets here) would
// make the later insertions search differently (ndx_add_new_entry), so add
// refuses it; ndx_bulk_fits refuses tables so large that a tree could reach
// the 24 levels of a path.
#ifndef NDX_NDX_BULK_H
#define NDX_NDX_BULK_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ndx/ndx_bulk_runs.h"

struct index_handle;

// True when a table of that many records can be built in bulk.
bool ndx_bulk_fits(uint32_t records);

// One new, empty index's keys in record order, kept for its bulk build.
// Copies are not allowed (it owns a descriptor).
class ndx_bulk {
 public:
  // folder: where a file of sorted runs is made when the keys do not fit
  // the memory given by reserve (the replay's ranks and subtrees go there
  // too, past the runs). image_max: the largest index file that a
  // build from runs is made in memory before it is written, in block order
  // (the file is the same whatever it is).
  static constexpr size_t IMAGE_MAX = size_t(64) << 20;
  ndx_bulk(index_handle* index, const char* folder, size_t image_max = IMAGE_MAX);
  ~ndx_bulk();
  ndx_bulk(const ndx_bulk&) = delete;
  ndx_bulk& operator=(const ndx_bulk&) = delete;

  // Room for run_keys keys in memory, taken now so that adding never
  // allocates until the run is full; false when there is no memory for it.
  bool reserve(uint32_t run_keys);
  // Adds the key (key_len bytes, as ndx_index_key makes it) of the next
  // record. False when the bulk build cannot give this index (a NaN key).
  bool add(const uint8_t* key);
  // Room for the keys of the next n records (n at most room_left()), to be
  // made in place, key_len bytes apart; add_made takes them. Valid until the
  // next call on the bulk.
  uint8_t* room(uint32_t n);
  uint32_t room_left() const { return run_room_ - run_count_; }
  // Takes the first n keys made in the room as the keys of the next n
  // records. False, with none taken, where add would refuse one of them.
  bool add_made(uint32_t n);
  // True when the keys in memory fill the room reserved.
  bool full() const { return run_count_ == run_room_; }
  // Sorts the keys in memory and writes them as one run to the file of runs,
  // emptying the room. False when the run cannot be written (no file, no
  // memory, a failed write): nothing in the index changed.
  bool spill();
  // Spills the keys in memory when some are already on disk, so that all
  // are in runs; false as for spill.
  bool finish();
  uint32_t keys() const { return total_; }
  // True when the keys are in runs on disk (finish called): write_index
  // then needs none of the memory the keys had.
  bool in_runs() const { return !runs_.empty(); }
  // The index is written while `ways` indexes are written side by side:
  // its image or windows and its replay's nodes take a share of one index's
  // bounds (the file is the same whatever it is).
  void share_memory(unsigned ways) { ways_ = ways < 1 ? 1 : ways; }
  // About the most memory write_index takes from runs besides its image or
  // windows (which share_memory shares): the picks and the leaf counts, a
  // byte a key each at most, the ranks of the largest run, the merge's
  // buffers, and the replay's nodes as many as keys in random order leave.
  size_t write_memory() const;
  index_handle* index() const { return index_; }
  uint16_t key_len() const { return key_len_; }

  // Writes every block of the index as adding the keys in record order
  // would, and the header copy (written back on release). Raises on read and
  // write failures and 0x1008 when memory runs out. REQUIRES: finish was
  // called; the index is as ndx_create left it and nothing of it is in the
  // pool but block 0.
  void write_index();

 private:
  index_handle* index_;
  const char* folder_;
  size_t image_max_;
  unsigned ways_ = 1;
  uint16_t key_len_;
  bool numeric_;
  uint32_t run_room_ = 0;
  uint32_t run_count_ = 0;
  uint32_t total_ = 0;
  std::vector<uint8_t> keys_;  // the current run's keys, in record order
  int fd_ = -1;                // the file of runs, made at the first spill
  int64_t file_size_ = 0;
  std::vector<bulk_run> runs_;
};

#endif  // NDX_NDX_BULK_H
