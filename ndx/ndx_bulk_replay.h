// The replay of a bulk build's insertions and splits, on ranks.
//
// Inserting keys in record order is inserting their ranks (their places in
// the order of (key, record number)): where a key goes depends only on how
// it compares with the keys already in. The replay inserts ranks into a tree
// of nodes that hold counts and ranks, not key bytes, splitting nodes by the
// tree's own rule (ndx_tree.h) and taking block numbers as the build takes
// them, so that the writer (ndx_bulk_write.h) can then fill every block.
//
//   leaves: block and the record whose insertion last split the leaf (0:
//   never split); the key count is kept at the leaf's end (bulk_leaf_ends);
//   inner nodes: kpp + 1 child slots and kpp rank slots (BULK_NONE: zero
//   bytes), moved as the build moves the entries' bytes.
//
// A node whose range of ranks is full never changes again: no later key
// lands in it. Given a file, the replay writes out such subtrees there once
// the nodes in memory pass a bound, and takes their memory again, so that
// what it holds is the part of the tree still growing (with keys inserted
// in key order, or in long runs of equal keys, next to nothing). Without a
// file it keeps every node and, per block, its node.
#ifndef NDX_NDX_BULK_REPLAY_H
#define NDX_NDX_BULK_REPLAY_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ndx/ndx_bulk_ranks.h"
#include "ndx/ndx_bulk_runs.h"
#include "ndx/ndx_format.h"
#include "ndx/ndx_handle.h"  // NDX_MAX_DEPTH


// Words appended to the file of runs past its runs, and read back at any
// place: the subtrees that the replay writes out. A failed transfer raises
// the host's error, as the index file's own do.
class bulk_spill_file {
 public:
  bulk_spill_file(int fd, int64_t base);
  // The place, in words, of the next word put.
  uint64_t size() const { return written_ + out_.size(); }
  int fd() const { return fd_; }
  // The offset in the file past every word put: free room from there on.
  int64_t end() const { return base_ + int64_t(size()) * 4; }
  void put(uint32_t w) {
    out_.push_back(w);
    if (out_.size() == CHUNK_WORDS) flush();
  }
  void flush();
  // The n words at place `at`, valid until the next call. REQUIRES: they
  // were flushed; n is at most a record's length.
  const uint32_t* get(uint64_t at, size_t n);

 private:
  static constexpr size_t CHUNK_WORDS = BULK_IO_CHUNK / 4;
  static constexpr size_t JUMP_WORDS = 1024;
  int fd_;
  int64_t base_;
  uint64_t written_ = 0;
  std::vector<uint32_t> out_;
  std::vector<uint32_t> in_;
  uint64_t in_first_ = 0;
};

// A written-out subtree, in the file of runs, in key order (a node before
// its children, the children left to right):
//   a leaf:        LEAF, block, key count, the record that last split it
//   an inner node: INNER, block, key count, kpp + 1 child block numbers,
//                  kpp ranks (BULK_NONE: a slot never written)
//   a subtree written out before: JUMP, its place (low, high word).
constexpr uint32_t BULK_TAG_LEAF = 1, BULK_TAG_INNER = 2, BULK_TAG_JUMP = 3;

// A node's code: a leaf number; BULK_INNER | an inner number; BULK_SPILLED
// | the number of a subtree written out; in a slot past an inner node's last
// child (a copy left behind by a split), BULK_AT_BLOCK | the block itself,
// so that the slot outlives the node it names.
constexpr uint32_t BULK_INNER = 1u << 31;
constexpr uint32_t BULK_SPILLED = 1u << 30;
constexpr uint32_t BULK_AT_BLOCK = 1u << 29;
constexpr uint32_t BULK_CODE_VALUE = BULK_AT_BLOCK - 1;

// A growing array in chunks of 2^SHIFT items: it never moves its items nor
// holds two copies while it grows, as a vector does.
template <typename T, unsigned SHIFT = 16>
class bulk_chunked {
 public:
  T& operator[](size_t i) { return chunks_[i >> SHIFT][i & MASK]; }
  const T& operator[](size_t i) const { return chunks_[i >> SHIFT][i & MASK]; }
  size_t size() const { return size_; }
  void push_back(T v) {
    if ((size_ >> SHIFT) == chunks_.size()) chunks_.push_back(std::make_unique<T[]>(MASK + 1));
    (*this)[size_++] = v;
  }

 private:
  static constexpr size_t MASK = (size_t(1) << SHIFT) - 1;
  std::vector<std::unique_ptr<T[]>> chunks_;
  size_t size_ = 0;
};

// The tree of a build of `keys` keys, kpp keys a block, as its insertions
// leave it. Copies are not allowed. Throws std::bad_alloc when memory runs
// out; with a file, raises on its failed transfers.
class bulk_replay {
 public:
  // Nodes in memory up to this size are never written out; past it, a
  // sweep writes out the full subtrees, and the next comes when the nodes
  // left have grown by half.
  static constexpr size_t SWEEP_FROM = size_t(12) << 20;

  // spill: where full subtrees are written out, or null (all kept).
  // sweep_from: the memory of nodes kept before any is written out (at
  // most SWEEP_FROM).
  bulk_replay(uint32_t keys, uint16_t kpp, bulk_spill_file* spill,
              size_t sweep_from = SWEEP_FROM);
  bulk_replay(const bulk_replay&) = delete;
  bulk_replay& operator=(const bulk_replay&) = delete;

  // Inserts the key of rank `rank`, of record recno. REQUIRES: every rank
  // comes once, below keys, in the order of its record numbers.
  void insert(uint32_t rank, uint32_t recno) {
    // Most insertions split nothing: their leaf, found by its end, takes
    // the key. Only a full leaf needs the path from the root.
    uint8_t& count = ends_.count_at(ends_.end_of(rank));
    if (count < kpp_) {
      ++count;
      present_.add(rank);
      return;
    }
    split_and_insert(rank, recno, count);
  }
  // Inserts the keys of records first_recno to first_recno + n - 1, the
  // k-th of rank rank_at(k), as insert does one by one. The ranks are known
  // ahead, so what the later insertions touch (places spread over tables of
  // a bit and a byte a key, most of them missing the cache) is fetched into
  // the cache while the earlier ones run.
  template <typename RankAt>
  void insert_run(uint32_t n, uint32_t first_recno, RankAt rank_at) {
    // Far ahead the bits that find a leaf's end; nearer, once those are in,
    // the leaf's key count at its end (a split in between only makes that
    // fetch useless).
    constexpr uint32_t FAR = 24, NEAR = 12;
    for (uint32_t k = 0; k < n; ++k) {
      if (k + FAR < n) {
        uint32_t r = rank_at(k + FAR);
        ends_.prefetch_bits(r);
        present_.prefetch(r);
      }
      if (k + NEAR < n) ends_.prefetch_count(ends_.end_of(rank_at(k + NEAR)));
      insert(rank_at(k), first_recno + k);
    }
  }
  // After the last insertion: the tables that only insertions search go, so
  // that the writing of the blocks has their memory.
  void insertions_done();

  uint32_t root() const { return block_of(root_); }
  uint32_t root_code() const { return root_; }
  uint32_t keys() const { return keys_; }
  uint32_t next_free() const { return blocks_; }
  // Without a file only: the node of a block (a leaf number, or BULK_INNER
  // | an inner number).
  uint32_t node(uint32_t block) const { return block_node_[block]; }
  uint32_t leaf_split(uint32_t leaf) const { return leaf_split_[leaf]; }
  uint32_t inner_keys(uint32_t inner) const { return record(inner)[KEYS]; }
  // The range of child i of an inner node whose range is first to last.
  uint32_t child_first(uint32_t inner, uint32_t i, uint32_t first) const {
    return i == 0 ? first : record(inner)[RANKS + i - 1] + 1;
  }
  uint32_t child_last(uint32_t inner, uint32_t i, uint32_t last) const {
    return i == record(inner)[KEYS] ? last : record(inner)[RANKS + i];
  }
  // The code in child slot i of an inner node (BULK_NONE in a slot never
  // written).
  uint32_t child(uint32_t inner, uint32_t i) const { return record(inner)[RANKS + kpp_ + i]; }
  // The block number in child slot i of an inner node (0 in a slot never
  // written).
  uint32_t child_block(uint32_t inner, uint32_t i) const { return block_of(child(inner, i)); }
  const uint32_t* ranks(uint32_t inner) const { return record(inner) + RANKS; }
  // The place in the file of a subtree written out (code BULK_SPILLED | n).
  uint64_t spilled_at(uint32_t code) const { return spilled_[code & BULK_CODE_VALUE].at; }
  uint32_t block_of(uint32_t code) const {
    if (code == BULK_NONE) return 0;
    if (code & BULK_INNER) return record(code & ~BULK_INNER)[BLOCK];
    if (code & BULK_SPILLED) return spilled_[code & BULK_CODE_VALUE].block;
    if (code & BULK_AT_BLOCK) return code & BULK_CODE_VALUE;
    return leaf_block_[code];
  }

 private:
  // An inner node's record: its key count, its block, then kpp ranks
  // (BULK_NONE until written; the keyless last entry has none) and kpp + 1
  // child codes (BULK_NONE until written).
  static constexpr size_t KEYS = 0, BLOCK = 1, RANKS = 2;
  static constexpr unsigned INNER_SHIFT = 12;  // inner records per chunk: 2^12
  static constexpr uint32_t INNER_MASK = (1u << INNER_SHIFT) - 1;
  static constexpr size_t LEAF_BYTES = 1 + 4 + 4;

  struct step {
    uint32_t inner;
    uint32_t position;
  };
  struct spilled_tree {
    uint64_t at;
    uint32_t block;
  };

  const uint32_t* record(uint32_t inner) const {
    return inner_[inner >> INNER_SHIFT].get() + size_t(inner & INNER_MASK) * stride_;
  }
  uint32_t* record(uint32_t inner) {
    return inner_[inner >> INNER_SHIFT].get() + size_t(inner & INNER_MASK) * stride_;
  }
  uint32_t* child_slots(uint32_t inner) { return record(inner) + RANKS + kpp_; }
  uint32_t* rank_slots(uint32_t inner) { return record(inner) + RANKS; }
  size_t live_bytes() const { return live_leaves_ * LEAF_BYTES + live_inners_ * stride_ * 4; }

  [[gnu::noinline]] void split_and_insert(uint32_t rank, uint32_t recno, uint8_t& count);
  uint32_t take_block(uint32_t code);
  uint32_t new_leaf();
  uint32_t new_inner();
  void add_separator(int level, uint32_t rank, uint32_t left);
  void insert_inner(int level, uint32_t rank, uint32_t child);
  void split_inner(int level);
  // A child slot's code as a copy left behind: its block.
  uint32_t stale(uint32_t code) const {
    return code == BULK_NONE ? BULK_NONE : BULK_AT_BLOCK | block_of(code);
  }
  void sweep_all();
  uint32_t sweep(uint32_t code, uint32_t first, uint32_t last);
  uint32_t write_out(uint32_t code, uint32_t first, uint32_t last);
  void put_subtree(uint32_t code, uint32_t first, uint32_t last);

  bulk_rank_set present_;
  bulk_leaf_ends ends_;
  bulk_spill_file* spill_;
  uint32_t keys_;
  uint16_t kpp_;
  size_t slots_;  // child slots: kpp + 1
  size_t stride_;
  uint32_t root_;  // the root's code
  uint32_t blocks_ = 0;
  std::vector<uint32_t> block_node_;  // without a file: per block, its node's code
  bulk_chunked<uint32_t> leaf_split_;
  bulk_chunked<uint32_t> leaf_block_;
  std::vector<std::unique_ptr<uint32_t[]>> inner_;  // inner node records, in chunks
  uint32_t inner_count_ = 0;
  std::vector<uint32_t> free_leaves_, free_inners_, free_spilled_;
  std::vector<spilled_tree> spilled_;
  size_t live_leaves_ = 0, live_inners_ = 0;
  size_t sweep_from_;
  size_t next_sweep_;
  step path_[NDX_MAX_DEPTH];
};

// Inserts the keys of the runs into the replay in record order, their ranks
// coming from one pass of the merge (which records its picks, and parks
// them past the ranks). A run holds consecutive records, so the ranks are
// first written to the file of runs from `base` on, each beside its key's
// place in its run and grouped by run, in a region per run (six bytes a
// key); then each run's region is read back into a table of its ranks by
// place, and its keys are inserted. Memory: a table of the largest run, and
// short buffers, instead of a rank for every key. Raises on failed
// transfers.
void bulk_insert_from_runs(bulk_merge& merge, bulk_replay& tree, int fd, int64_t base,
                           const std::vector<uint32_t>& counts);

#endif  // NDX_NDX_BULK_REPLAY_H
