// The bulk build's steps, in the order a run takes them: keys kept, sorted
// into runs, replayed, written. The parts themselves are in ndx_bulk_*.h.
#include "ndx/ndx_bulk.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>

#include "dbcore/bytes.h"
#include "dbcore/error.h"
#include "dbcore/internal_sites.h"
#include "dbcore/phase_times.h"
#include "dbcore/platform.h"
#include "ndx/ndx_bulk_order.h"
#include "ndx/ndx_bulk_ranks.h"
#include "ndx/ndx_bulk_replay.h"
#include "ndx/ndx_bulk_write.h"
#include "ndx/ndx_format.h"
#include "ndx/ndx_handle.h"

namespace {

// Below 2^24 keys no tree can reach the 24 levels of a path: every node but
// the root keeps at least two entries after a split, so 24 levels need 2^23
// leaves of two keys.
constexpr uint32_t BULK_MAX_RECORDS = (1u << 24) - 1;

}  // namespace

bool ndx_bulk_fits(uint32_t records) { return records <= BULK_MAX_RECORDS; }

ndx_bulk::ndx_bulk(index_handle* index, const char* folder, size_t image_max)
    : index_(index),
      folder_(folder),
      image_max_(image_max),
      key_len_(index->header.key_len),
      numeric_(index->header.numeric != 0) {}

ndx_bulk::~ndx_bulk() {
  if (fd_ >= 0) plat_close(fd_);
}

bool ndx_bulk::reserve(uint32_t run_keys) {
  try {
    keys_.reserve(size_t(run_keys) * key_len_);
  } catch (const std::bad_alloc&) {
    return false;
  }
  run_room_ = run_keys;
  return true;
}

bool ndx_bulk::add(const uint8_t* key) {
  if (numeric_ && std::isnan(get_f64(key))) return false;
  if (total_ == BULK_MAX_RECORDS || run_count_ == run_room_) return false;
  keys_.insert(keys_.end(), key, key + key_len_);
  ++run_count_;
  ++total_;
  return true;
}

uint8_t* ndx_bulk::room(uint32_t n) {
  // Within the capacity reserved: no allocation, nothing moves.
  keys_.resize((size_t(run_count_) + n) * key_len_);
  return keys_.data() + size_t(run_count_) * key_len_;
}

bool ndx_bulk::add_made(uint32_t n) {
  const uint8_t* made = keys_.data() + size_t(run_count_) * key_len_;
  bool fits = n <= run_room_ - run_count_ && n <= BULK_MAX_RECORDS - total_;
  for (uint32_t k = 0; fits && numeric_ && k < n; ++k)
    if (std::isnan(get_f64(made + size_t(k) * key_len_))) fits = false;
  if (!fits) {
    keys_.resize(size_t(run_count_) * key_len_);
    return false;
  }
  run_count_ += n;
  total_ += n;
  keys_.resize(size_t(run_count_) * key_len_);
  return true;
}

bool ndx_bulk::spill() {
  if (run_count_ == 0) return true;
  {
    build_phase_timer timer(build_phase::SORT);
    std::vector<uint32_t> order;
    if (!bulk_sort_run(keys_, run_count_, key_len_, numeric_, order)) return false;
    if (fd_ < 0 && (fd_ = plat_create_unnamed(folder_)) < 0) return false;
    if (!bulk_write_run(fd_, &file_size_, keys_, order, key_len_, total_ - run_count_ + 1, runs_))
      return false;
  }
  keys_.clear();
  run_count_ = 0;
  return true;
}

bool ndx_bulk::finish() {
  if (runs_.empty()) return true;
  if (!spill()) return false;
  std::vector<uint8_t>().swap(keys_);
  return true;
}

size_t ndx_bulk::write_memory() const {
  uint32_t largest = 0;
  for (const bulk_run& r : runs_) largest = std::max(largest, r.count);
  // The replay's nodes when no subtree fills before the end (keys in random
  // order): a leaf half full, 24 bytes a node.
  const size_t kpp = std::max<size_t>(index_->header.keys_per_page, 2);
  const size_t nodes = size_t(total_) * 48 / kpp;
  return size_t(total_) * 2 + size_t(largest) * 4 + runs_.size() * 2 * BULK_IO_CHUNK + nodes;
}

void ndx_bulk::write_index() {
  if (total_ == 0) return;
  if (!runs_.empty() && run_count_ != 0)
    raise_internal(ERR_INTERNAL, internal_check::UNFINISHED_RUNS);
  ndx_check_geometry(index_);
  const bulk_geometry shape{key_len_, index_->header.group_len, index_->header.keys_per_page};
  // The keys of the indexes written before, and the sort of this one's runs,
  // were released into the heap: back to the host before the rank and node
  // tables are taken (at ten million keys the two together would pass the
  // memory bound).
  plat_release_free_memory();
  with_memory_raised([&] {
    // As much memory for nodes before the first sweep as the keys of a run
    // had, up to the replay's own bound: small settings reach the sweeps on
    // small tables.
    const size_t sweep_from =
        std::min(size_t(run_room_) * key_len_, bulk_replay::SWEEP_FROM) / ways_;
    uint32_t root, next_free;
    if (runs_.empty()) {
      std::vector<uint32_t> order;
      {
        build_phase_timer timer(build_phase::SORT);
        if (!bulk_sort_run(keys_, run_count_, key_len_, numeric_, order)) throw std::bad_alloc();
      }
      bulk_replay tree(total_, shape.keys_per_page, nullptr, sweep_from);
      {
        build_phase_timer timer(build_phase::REPLAY);
        // Ranks in record order, three bytes each: a bulk build has fewer
        // than 2^24 keys.
        std::vector<uint8_t> rank_of(size_t(total_) * 3);
        for (uint32_t rank = 0; rank < order.size(); ++rank)
          bulk_put_u24(rank_of.data() + size_t(order[rank]) * 3, rank);
        tree.insert_run(total_, 1, [&rank_of](uint32_t r) {
          return bulk_get_u24(rank_of.data() + size_t(r) * 3);
        });
      }
      tree.insertions_done();
      {
        build_phase_timer timer(build_phase::WRITE);
        bulk_write_from_memory(index_, shape, tree, keys_, order);
      }
      root = tree.root();
      next_free = tree.next_free();
    } else {
      bulk_merge merge(fd_, runs_, key_len_, numeric_, total_);
      // The replay writes out full subtrees into the file of runs, past
      // the runs, the ranks (six bytes a key) and room for the picks (a
      // byte a key at most).
      bulk_spill_file spill(fd_, file_size_ + int64_t(total_) * 7);
      bulk_replay tree(total_, shape.keys_per_page, &spill, sweep_from);
      std::vector<uint32_t> counts;
      for (const bulk_run& r : runs_) counts.push_back(r.count);
      {
        // The merge pass that gives the ranks times itself apart.
        build_phase_timer timer(build_phase::REPLAY);
        bulk_insert_from_runs(merge, tree, fd_, file_size_, counts);
      }
      tree.insertions_done();
      {
        // The merge's reads time themselves apart; its picks, taken key by
        // key as the leaves fill, stay with the writing.
        build_phase_timer timer(build_phase::WRITE);
        // Written side by side, the indexes' images and windows together
      // take what one index's windows take alone.
      const size_t image =
          ways_ > 1 ? std::min(image_max_, BULK_WINDOW_MAX) / ways_ : image_max_;
      bulk_write_in_key_order(index_, shape, tree, spill, merge, image);
      }
      root = tree.root();
      next_free = tree.next_free();
    }
    index_->header.root_page = root;
    if (next_free != index_->header.next_free_page) {
      index_->header.next_free_page = next_free;
      index_->header_dirty = 1;
    }
  });
  std::vector<uint8_t>().swap(keys_);
}
