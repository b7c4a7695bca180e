#include "ndx/ndx_bulk_runs.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "dbcore/bytes.h"
#include "dbcore/error.h"
#include "dbcore/file_io.h"
#include "dbcore/phase_times.h"
#include "dbcore/platform.h"
#include "ndx/ndx_bulk_order.h"

namespace {

// The bytes of records that writing a run makes in memory before it writes
// them: a few megabytes, so that the threads that make them have enough to
// do (the run's keys and order take far more).
constexpr size_t RUN_STRETCH = size_t(4) << 20;

}  // namespace

bool bulk_write_run(int fd, int64_t* file_size, const std::vector<uint8_t>& keys,
                    const std::vector<uint32_t>& places, uint16_t key_len, uint32_t first_recno,
                    std::vector<bulk_run>& runs) {
  try {
    const size_t record = key_len + BULK_RECNO_SIZE;
    // The records are made a stretch at a time, the stretch's parts side by
    // side (the keys are read in key order, from all over the run: most of
    // the time is waiting for them), then written in transfers of whole
    // records.
    const size_t per_write = std::max<size_t>(1, BULK_IO_CHUNK / record);
    // On one processor, a stretch of one transfer: it stays in the cache.
    const size_t per_stretch =
        plat_cpu_count() > 1 ? std::max<size_t>(1, RUN_STRETCH / record / per_write) * per_write
                             : per_write;
    std::vector<uint8_t> out(std::min(per_stretch, places.size()) * record);
    const int64_t at = *file_size;
    if (plat_seek(fd, at) != 0) return false;
    for (size_t first = 0; first < places.size(); first += per_stretch) {
      const size_t n = std::min(per_stretch, places.size() - first);
      bulk_in_parts(n, [&](size_t lo, size_t hi) {
        // Each key fetched into the cache a few keys ahead.
        constexpr size_t AHEAD = 16;
        const uint32_t* place = places.data() + first;
        for (size_t i = lo; i < hi; ++i) {
          if (i + AHEAD < hi) __builtin_prefetch(keys.data() + size_t(place[i + AHEAD]) * key_len);
          uint8_t* r = out.data() + i * record;
          std::memcpy(r, keys.data() + size_t(place[i]) * key_len, key_len);
          put_u32(r + key_len, first_recno + place[i]);
        }
      });
      for (size_t done = 0; done < n; done += per_write) {
        const size_t bytes = std::min(per_write, n - done) * record;
        if (plat_write(fd, out.data() + done * record, bytes) != long(bytes)) return false;
        *file_size += int64_t(bytes);
      }
    }
    runs.push_back({at, uint32_t(places.size())});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bulk_merge::bulk_merge(int fd, const std::vector<bulk_run>& runs, uint16_t key_len, bool numeric,
                       uint32_t total)
    : fd_(fd),
      runs_(runs),
      key_len_(key_len),
      numeric_(numeric),
      total_(total),
      record_(key_len + BULK_RECNO_SIZE) {
  size_t per_buffer = std::max<size_t>(1, BULK_IO_CHUNK / record_);
  readers_.resize(runs_.size());
  for (reader& r : readers_) r.buffer.resize(per_buffer * record_);
  heap_.reserve(readers_.size());
}

bool bulk_merge::less(size_t a, size_t b) const {
  if (readers_[a].prefix != readers_[b].prefix) return readers_[a].prefix < readers_[b].prefix;
  if (readers_[a].prefix2 != readers_[b].prefix2) return readers_[a].prefix2 < readers_[b].prefix2;
  int c = bulk_compare_rest(head(a), head(b), numeric_, key_len_);
  if (c != 0) return c < 0;
  return get_u32(head(a) + key_len_) < get_u32(head(b) + key_len_);
}

// Makes reader i's next record its head; false when the run is done.
bool bulk_merge::advance(size_t i) {
  reader& r = readers_[i];
  r.at += record_;
  if (r.at >= r.end) {
    if (r.left == 0) return false;
    build_phase_timer timer(build_phase::MERGE);  // a transfer's, never a key's
    uint32_t n = uint32_t(std::min<size_t>(r.left, r.buffer.size() / record_));
    size_t bytes = size_t(n) * record_;
    if (plat_seek(fd_, r.offset) != 0) raise_os_error_plain();
    long got = plat_read(fd_, r.buffer.data(), bytes);
    if (got < 0) raise_os_error_plain();
    if (size_t(got) != bytes) raise_code(ERR_EOF);
    r.offset += int64_t(bytes);
    r.left -= n;
    r.at = 0;
    r.end = bytes;
  }
  if (mode_ == bulk_pick_mode::replay) return true;  // nothing is compared
  r.prefix = bulk_order_prefix(head(i), numeric_, key_len_);
  r.prefix2 = bulk_order_prefix(head(i), numeric_, key_len_, 8);
  return true;
}

void bulk_merge::sift_down(size_t k) {
  for (;;) {
    size_t l = 2 * k + 1, m = k;
    if (l < heap_.size() && less(heap_[l], heap_[m])) m = l;
    if (l + 1 < heap_.size() && less(heap_[l + 1], heap_[m])) m = l + 1;
    if (m == k) return;
    std::swap(heap_[k], heap_[m]);
    k = m;
  }
}

void bulk_merge::park_picks(int64_t at) {
  if (!picks_complete_ || parked_at_ >= 0) return;
  size_t bytes = pick_bytes();
  for (size_t done = 0; done < bytes;) {
    size_t n = std::min(BULK_IO_CHUNK, bytes - done);
    file_seek(fd_, at + int64_t(done));
    write_exact(fd_, picks_.data() + done, uint16_t(n));
    done += n;
  }
  std::vector<uint8_t>().swap(picks_);
  parked_at_ = at;
}

// The byte of the picks that holds pick k, read back when parked.
uint8_t bulk_merge::pick_byte(size_t k) {
  size_t b = nibbles_ ? k / 2 : k;
  if (parked_at_ >= 0 && (b < window_first_ || b >= window_first_ + picks_.size())) {
    size_t n = std::min(BULK_IO_CHUNK, pick_bytes() - b);
    picks_.resize(n);
    file_seek(fd_, parked_at_ + int64_t(b));
    read_exact(fd_, picks_.data(), uint16_t(n));
    window_first_ = b;
  }
  return picks_[b - window_first_];
}

void bulk_merge::restart() {
  mode_ = picks_complete_ ? bulk_pick_mode::replay : bulk_pick_mode::compare;
  next_pick_ = 0;
  if (parked_at_ >= 0) {
    picks_.clear();
    window_first_ = 0;
  }
  if (mode_ != bulk_pick_mode::replay && readers_.size() <= 256) {
    try {
      nibbles_ = readers_.size() <= 16;
      picks_.clear();
      pick_count_ = 0;
      picks_.reserve(nibbles_ ? (size_t(total_) + 1) / 2 : total_);
      mode_ = bulk_pick_mode::record;
    } catch (const std::bad_alloc&) {
      std::vector<uint8_t>().swap(picks_);  // the pass goes on without
    }
  }
  heap_.clear();
  for (size_t i = 0; i < readers_.size(); ++i) {
    reader& r = readers_[i];
    r.offset = runs_[i].offset;
    r.left = runs_[i].count;
    r.at = 0;  // nothing buffered: the advance reads
    r.end = 0;
    if (advance(i)) heap_.push_back(i);
  }
  for (size_t k = heap_.size(); k-- > 0;) sift_down(k);
  started_ = false;
}

bool bulk_merge::next(const uint8_t** key, uint32_t* recno) {
  return mode_ == bulk_pick_mode::replay ? next_replayed(key, recno) : next_compared(key, recno);
}

bool bulk_merge::next_replayed(const uint8_t** key, uint32_t* recno) {
  if (started_) advance(from_);
  started_ = true;
  if (next_pick_ == pick_count_) return false;
  unsigned packed = pick_byte(next_pick_);
  from_ = size_t(!nibbles_ ? packed : (next_pick_ & 1) ? packed >> 4 : packed & 15u);
  ++next_pick_;
  *key = head(from_);
  *recno = get_u32(*key + key_len_);
  return true;
}

bool bulk_merge::next_compared(const uint8_t** key, uint32_t* recno) {
  if (started_) {
    // The previous head is used up only now, so its bytes stayed valid.
    if (!advance(heap_[0])) {
      heap_[0] = heap_.back();
      heap_.pop_back();
    }
    if (!heap_.empty()) sift_down(0);
  }
  started_ = true;
  if (heap_.empty()) {
    if (mode_ == bulk_pick_mode::record) picks_complete_ = true;
    return false;
  }
  if (mode_ == bulk_pick_mode::record) {
    if (!nibbles_)
      picks_.push_back(uint8_t(heap_[0]));
    else if (pick_count_ % 2 == 0)
      picks_.push_back(uint8_t(heap_[0]));
    else
      picks_.back() = uint8_t(picks_.back() | heap_[0] << 4);
    ++pick_count_;
  }
  from_ = heap_[0];
  *key = head(heap_[0]);
  *recno = get_u32(*key + key_len_);
  return true;
}
