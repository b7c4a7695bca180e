#include "ndx/ndx_bulk_replay.h"

#include <algorithm>

#include "dbcore/error.h"
#include "dbcore/internal_sites.h"
#include "dbcore/file_io.h"
#include "dbcore/phase_times.h"
#include "ndx/ndx_tree.h"

bulk_spill_file::bulk_spill_file(int fd, int64_t base) : fd_(fd), base_(base) {
  out_.reserve(CHUNK_WORDS);
  in_.reserve(CHUNK_WORDS);
}

void bulk_spill_file::flush() {
  if (out_.empty()) return;
  file_seek(fd_, base_ + int64_t(written_) * 4);
  write_exact(fd_, out_.data(), uint16_t(out_.size() * 4));
  written_ += out_.size();
  out_.clear();
}

// The n words at place `at`, valid until the next call. REQUIRES: they
// were flushed; n is at most a record's length.
const uint32_t* bulk_spill_file::get(uint64_t at, size_t n) {
  if (at < in_first_ || at + n > in_first_ + in_.size()) {
    if (at + n > written_) raise_code(ERR_EOF);
    // A long read where the words go on from the last read, a short one
    // where a jump lands (most subtrees written out are small).
    size_t want = at == in_first_ + in_.size() ? CHUNK_WORDS : JUMP_WORDS;
    size_t count = size_t(std::min<uint64_t>(std::max(want, n), written_ - at));
    in_.resize(count);
    file_seek(fd_, base_ + int64_t(at) * 4);
    read_exact(fd_, in_.data(), uint16_t(count * 4));
    in_first_ = at;
  }
  return in_.data() + (at - in_first_);
}

bulk_replay::bulk_replay(uint32_t keys, uint16_t kpp, bulk_spill_file* spill, size_t sweep_from)
    : present_(keys),
      ends_(keys),
      spill_(spill),
      keys_(keys),
      kpp_(kpp),
      slots_(size_t(kpp) + 1),
      stride_(2 + kpp + slots_),
      sweep_from_(std::min(sweep_from, SWEEP_FROM)),
      next_sweep_(sweep_from_) {
  if (!spill_) block_node_.reserve(size_t(keys) + 2);
  take_block(BULK_NONE);  // block 0, the header
  root_ = new_leaf();     // block 1, the empty root
}

// Inserts a rank whose leaf (of that count) is full.
void bulk_replay::split_and_insert(uint32_t rank, uint32_t recno, uint8_t& count) {
  // The descent: in each inner node the first key greater than the rank
  // (equal ones cannot be: ranks are distinct). A child slot holds the
  // child's code, so each level reads one node record.
  uint32_t code = root_;
  int level = 0;
  uint32_t low = BULK_NONE;  // the greatest key below the leaf's, if any
  while (code & BULK_INNER) {
    const uint32_t* nd = record(code & ~BULK_INNER);
    uint32_t keys = nd[KEYS];
    const uint32_t* sep = nd + RANKS;
    // The keys are in order, so the first greater one is at the count of
    // those not greater; counted without branches (about 20% faster than
    // a binary search on the benchmark's keys).
    uint32_t pos = 0;
    for (uint32_t i = 0; i < keys; ++i) pos += sep[i] <= rank ? 1u : 0u;
    if (pos > 0) low = sep[pos - 1];
    path_[level] = {code & ~BULK_INNER, pos};
    code = nd[RANKS + kpp_ + pos];
    ++level;
  }
  // The leaf is full: it splits, its lower half going to a new leaf that
  // ends at the separator.
  uint32_t leaf = code;
  const uint32_t half = ndx_split_half(kpp_, false);
  uint32_t first = low == BULK_NONE ? 0 : present_.below(low + 1);
  uint32_t separator = present_.select(first + half - 1);
  uint32_t left = new_leaf();
  leaf_split_[leaf] = recno;
  ends_.add(separator);
  ends_.count_at(separator) = uint8_t(ndx_split_new_keys(kpp_, false));
  count = uint8_t(ndx_split_kept_keys(kpp_, kpp_, false));
  add_separator(level, separator, left);
  ++(rank < separator ? ends_.count_at(separator) : count);
  present_.add(rank);
  if (spill_ && live_bytes() > next_sweep_) sweep_all();
}

// After the last insertion: the tables that only insertions search go, so
// that the writing of the blocks has their memory.
void bulk_replay::insertions_done() {
  present_ = bulk_rank_set(0);
  ends_ = bulk_leaf_ends(0);
  std::vector<uint32_t>().swap(free_leaves_);
  std::vector<uint32_t>().swap(free_inners_);
  std::vector<uint32_t>().swap(free_spilled_);
}

uint32_t bulk_replay::take_block(uint32_t code) {
  if (!spill_) block_node_.push_back(code);
  return blocks_++;
}

// Returns the new leaf's number.
uint32_t bulk_replay::new_leaf() {
  uint32_t leaf;
  if (!free_leaves_.empty()) {
    leaf = free_leaves_.back();
    free_leaves_.pop_back();
  } else {
    leaf = uint32_t(leaf_split_.size());
    leaf_split_.push_back(0);
    leaf_block_.push_back(0);
  }
  leaf_split_[leaf] = 0;
  leaf_block_[leaf] = take_block(leaf);
  ++live_leaves_;
  return leaf;
}

// Returns the new inner node's number.
uint32_t bulk_replay::new_inner() {
  uint32_t inner;
  if (!free_inners_.empty()) {
    inner = free_inners_.back();
    free_inners_.pop_back();
  } else {
    inner = inner_count_++;
    if ((inner >> INNER_SHIFT) == inner_.size())
      inner_.push_back(std::make_unique<uint32_t[]>(stride_ << INNER_SHIFT));
  }
  uint32_t* r = record(inner);
  std::fill(r, r + stride_, BULK_NONE);
  r[KEYS] = 0;
  r[BLOCK] = take_block(inner | BULK_INNER);
  ++live_inners_;
  return inner;
}

// The separator of a split at `level` (key: rank, child: the new left
// node's code) goes in front of the parent's entry for the old node, or
// into a new root.
void bulk_replay::add_separator(int level, uint32_t rank, uint32_t left) {
  if (level == 0) {
    uint32_t old_root = root_;
    uint32_t r = new_inner();
    root_ = r | BULK_INNER;
    record(r)[KEYS] = 1;
    child_slots(r)[0] = left;
    rank_slots(r)[0] = rank;
    child_slots(r)[1] = old_root;
    return;
  }
  insert_inner(level - 1, rank, left);
}

void bulk_replay::insert_inner(int level, uint32_t rank, uint32_t child) {
  step& s = path_[level];
  if (record(s.inner)[KEYS] >= kpp_) split_inner(level);
  uint32_t* child_at = child_slots(s.inner);
  uint32_t* rank_at = rank_slots(s.inner);
  uint32_t keys = record(s.inner)[KEYS];
  // The entries from the position and the child number after them move up
  // by one entry: the child number first, then the whole entries.
  child_at[keys + 1] = child_at[keys];
  for (uint32_t i = keys; i-- > s.position;) {
    child_at[i + 1] = child_at[i];
    rank_at[i + 1] = rank_at[i];
  }
  child_at[s.position] = child;
  rank_at[s.position] = rank;
  record(s.inner)[KEYS] = keys + 1;
}

void bulk_replay::split_inner(int level) {
  const uint32_t half = ndx_split_half(kpp_, true);
  uint32_t left = new_inner();
  step& s = path_[level];
  uint32_t old = s.inner;
  uint32_t* old_child = child_slots(old);
  uint32_t* old_rank = rank_slots(old);
  uint32_t* left_child = child_slots(left);
  uint32_t* left_rank = rank_slots(left);
  uint32_t keys = record(old)[KEYS];
  // The first half entries and the child number after them go to the new
  // node, whose last copied entry becomes its keyless one; the child
  // number after it is a copy left behind (the child stays in the old
  // node), named by block.
  for (uint32_t i = 0; i < half; ++i) {
    left_child[i] = old_child[i];
    left_rank[i] = old_rank[i];
  }
  left_child[half] = stale(old_child[half]);
  record(left)[KEYS] = ndx_split_new_keys(kpp_, true);
  uint32_t separator = old_rank[half - 1];
  // The rest move to the front; their old copies stay behind, named by
  // block from now on.
  for (uint32_t i = 0; i < keys - half; ++i) {
    old_child[i] = old_child[half + i];
    old_rank[i] = old_rank[half + i];
  }
  old_child[keys - half] = old_child[keys];
  for (uint32_t i = keys - half + 1; i <= keys; ++i) old_child[i] = stale(old_child[i]);
  record(old)[KEYS] = ndx_split_kept_keys(keys, kpp_, true);
  add_separator(level, separator, left | BULK_INNER);
  if (s.position < half)
    s.inner = left;
  else
    s.position -= half;
}

// Writes out the greatest full subtrees below the root.
void bulk_replay::sweep_all() {
  if (root_ & BULK_INNER) sweep(root_, 0, keys_ - 1);
  spill_->flush();
  next_sweep_ = std::max(sweep_from_, live_bytes() / 2 * 3);
}

// The keys present in the subtree of code, whose range is the ranks
// first to last. Writes out each full inner child of a node that is not
// full itself (a full node is left whole to its parent).
uint32_t bulk_replay::sweep(uint32_t code, uint32_t first, uint32_t last) {
  if (code & BULK_INNER) {
    uint32_t n = code & ~BULK_INNER;
    uint32_t keys = record(n)[KEYS];
    uint64_t full = 0;
    uint32_t total = 0;
    for (uint32_t i = 0; i <= keys; ++i) {
      uint32_t lo = child_first(n, i, first);
      uint32_t hi = child_last(n, i, last);
      uint32_t c = child_slots(n)[i];
      uint32_t count = sweep(c, lo, hi);
      total += count;
      // A full leaf stays: written out alone it would take more memory
      // than it gives back.
      if (count == hi - lo + 1 && (c & BULK_INNER)) full |= uint64_t(1) << i;
    }
    if (total != last - first + 1)
      for (uint32_t i = 0; i <= keys; ++i)
        if (full >> i & 1)
          child_slots(n)[i] =
              write_out(child_slots(n)[i], child_first(n, i, first), child_last(n, i, last));
    return total;
  }
  if (code & BULK_SPILLED) return last - first + 1;
  return ends_.count_at(last);
}

// Writes the subtree of code into the file, frees its nodes, and returns
// its code as a subtree written out.
uint32_t bulk_replay::write_out(uint32_t code, uint32_t first, uint32_t last) {
  spilled_tree t{spill_->size(), block_of(code)};
  put_subtree(code, first, last);
  uint32_t k;
  if (!free_spilled_.empty()) {
    k = free_spilled_.back();
    free_spilled_.pop_back();
    spilled_[k] = t;
  } else {
    k = uint32_t(spilled_.size());
    spilled_.push_back(t);
  }
  return BULK_SPILLED | k;
}

// A full subtree, whose range is the ranks first to last.
void bulk_replay::put_subtree(uint32_t code, uint32_t first, uint32_t last) {
  if (code & BULK_INNER) {
    uint32_t n = code & ~BULK_INNER;
    uint32_t keys = record(n)[KEYS];
    spill_->put(BULK_TAG_INNER);
    spill_->put(record(n)[BLOCK]);
    spill_->put(keys);
    for (size_t i = 0; i < slots_; ++i) spill_->put(block_of(child_slots(n)[i]));
    for (size_t i = 0; i < kpp_; ++i) spill_->put(rank_slots(n)[i]);
    for (uint32_t i = 0; i <= keys; ++i)
      put_subtree(child_slots(n)[i], child_first(n, i, first), child_last(n, i, last));
    free_inners_.push_back(n);
    --live_inners_;
  } else if (code & BULK_SPILLED) {
    uint32_t k = code & BULK_CODE_VALUE;
    spill_->put(BULK_TAG_JUMP);
    spill_->put(uint32_t(spilled_[k].at));
    spill_->put(uint32_t(spilled_[k].at >> 32));
    free_spilled_.push_back(k);
  } else {
    spill_->put(BULK_TAG_LEAF);
    spill_->put(leaf_block_[code]);
    spill_->put(last - first + 1);
    spill_->put(leaf_split_[code]);
    free_leaves_.push_back(code);
    --live_leaves_;
  }
}

// Long, and kept whole: its two halves (ranks out to the file, then back
// run by run) share the layout of the regions, which is computed once at
// the top and checked at the turn.
void bulk_insert_from_runs(bulk_merge& merge, bulk_replay& tree, int fd, int64_t base,
                           const std::vector<uint32_t>& counts) {
  constexpr size_t PAIR = 6;
  const size_t runs = counts.size();
  std::vector<int64_t> start(runs), at(runs);
  std::vector<uint32_t> first(runs);  // of each run: its first record, from 0
  int64_t offset = base;
  uint32_t record = 0;
  uint32_t largest = 0;
  for (size_t i = 0; i < runs; ++i) {
    start[i] = at[i] = offset;
    first[i] = record;
    offset += int64_t(counts[i]) * int64_t(PAIR);
    record += counts[i];
    largest = std::max(largest, counts[i]);
  }
  {
    build_phase_timer timer(build_phase::MERGE);
    // A buffer per run, a megabyte in all (one transfer each at most).
    const size_t per_run =
        std::clamp<size_t>((size_t(1) << 20) / PAIR / runs, 1, BULK_IO_CHUNK / PAIR);
    std::vector<uint8_t> buffer(runs * per_run * PAIR);
    std::vector<uint32_t> filled(runs, 0);
    auto flush = [&](size_t i) {
      if (filled[i] == 0) return;
      file_seek(fd, at[i]);
      write_exact(fd, buffer.data() + i * per_run * PAIR, uint16_t(filled[i] * PAIR));
      at[i] += int64_t(filled[i]) * int64_t(PAIR);
      filled[i] = 0;
    };
    merge.restart();
    const uint8_t* key;
    uint32_t recno;
    for (uint32_t rank = 0; merge.next(&key, &recno); ++rank) {
      size_t i = merge.from();
      uint8_t* p = buffer.data() + (i * per_run + filled[i]) * PAIR;
      bulk_put_u24(p, recno - 1 - first[i]);
      bulk_put_u24(p + 3, rank);
      if (++filled[i] == per_run) flush(i);
    }
    for (size_t i = 0; i < runs; ++i) flush(i);
  }
  // The picks wait on disk while the keys are inserted.
  merge.park_picks(offset);
  std::vector<uint32_t> rank_at(largest);
  std::vector<uint8_t> in(BULK_IO_CHUNK / PAIR * PAIR);
  for (size_t i = 0; i < runs; ++i) {
    if (at[i] != start[i] + int64_t(counts[i]) * int64_t(PAIR))
      raise_internal(ERR_INTERNAL, internal_check::RANKS_SHORT);
    int64_t from = start[i];
    for (uint32_t left = counts[i]; left > 0;) {
      uint32_t n = uint32_t(std::min<size_t>(left, in.size() / PAIR));
      file_seek(fd, from);
      read_exact(fd, in.data(), uint16_t(n * PAIR));
      for (uint32_t k = 0; k < n; ++k) {
        uint32_t place = bulk_get_u24(in.data() + k * PAIR);
        if (place >= counts[i]) raise_internal(ERR_INTERNAL, internal_check::RANKS_SHORT);
        rank_at[place] = bulk_get_u24(in.data() + k * PAIR + 3);
      }
      from += int64_t(n) * int64_t(PAIR);
      left -= n;
    }
    tree.insert_run(counts[i], first[i] + 1, [&rank_at](uint32_t k) { return rank_at[k]; });
  }
}
