// Sorted runs of keys on disk, and their merge.
//
// A run is a stretch of consecutive records whose keys were sorted in
// memory (bulk_sort_run) and written in that order to the file of runs, a
// record per key: the key's bytes, then its record number (four bytes). The
// merge gives the keys of every run in the order of (key, record number),
// the same order one sort of them all gives, and can give them again.
//
// The picks: while it merges, the merge records which run each key came
// from, when there is memory for it and at most 256 runs (half a byte a key
// for up to 16 runs, else a byte). A pass after a whole recorded one takes
// the keys from the runs in that order without comparing them.
#ifndef NDX_NDX_BULK_RUNS_H
#define NDX_NDX_BULK_RUNS_H

#include <cstddef>
#include <cstdint>
#include <vector>

// A record of a run on disk: the key, then the record number.
constexpr size_t BULK_RECNO_SIZE = 4;
// The largest transfer of the bulk build, under write_exact's 64 KiB.
constexpr size_t BULK_IO_CHUNK = 60 * 1024;

struct bulk_run {
  int64_t offset;  // of its first record in the file of runs
  uint32_t count;  // its records
};

// Writes the keys at `places` (an order of the places of `keys`, key_len
// bytes each) as a run at *file_size, the key at place p with record number
// first_recno + p, and adds it to runs; *file_size moves past it. False on
// a failed seek or write, or when memory runs out (the run is then not
// added; the file's bytes past the old size are unspecified).
bool bulk_write_run(int fd, int64_t* file_size, const std::vector<uint8_t>& keys,
                    const std::vector<uint32_t>& places, uint16_t key_len, uint32_t first_recno,
                    std::vector<bulk_run>& runs);

// How a pass of the merge finds its next key.
enum class bulk_pick_mode : uint8_t {
  compare = 0,  // the smallest head of the runs, found by comparing them
  record = 1,   // the same, and the run it came from written down
  replay = 2,   // the run written down for it by a whole recorded pass
};

// The merge of the runs of one file. Copies are not allowed.
class bulk_merge {
 public:
  // total: the keys of all runs together. REQUIRES: runs is not empty and
  // outlives the merge; the runs are in the file, sorted.
  bulk_merge(int fd, const std::vector<bulk_run>& runs, uint16_t key_len, bool numeric,
             uint32_t total);
  bulk_merge(const bulk_merge&) = delete;
  bulk_merge& operator=(const bulk_merge&) = delete;

  // Starts a pass from the first key: a replay of the picks when the last
  // pass recorded them whole, else a recording one (a comparing one when
  // the picks cannot be kept). Raises on a failed read.
  void restart();
  // The next key of the pass (key_len bytes, valid until the next call) and
  // its record number; false after the last. Raises on a failed read,
  // ERR_EOF when a run is shorter than it should be.
  bool next(const uint8_t** key, uint32_t* recno);
  // The run of the key last given.
  size_t from() const { return from_; }
  // How the current pass finds its keys.
  bulk_pick_mode mode() const { return mode_; }
  // Moves the picks of a whole recorded pass into the file at `at` (nothing
  // when there are none, or they are there already), so that their memory
  // is free until a later pass reads them back, a chunk at a time. Raises
  // on a failed write.
  void park_picks(int64_t at);

 private:
  struct reader {
    int64_t offset;  // of the next record not in the buffer
    uint32_t left;   // records not in the buffer
    std::vector<uint8_t> buffer;
    size_t at = 0, end = 0;
    uint64_t prefix = 0, prefix2 = 0;  // of the head, when compared
  };

  const uint8_t* head(size_t i) const { return readers_[i].buffer.data() + readers_[i].at; }
  bool less(size_t a, size_t b) const;
  bool advance(size_t i);
  void sift_down(size_t k);
  size_t pick_bytes() const { return nibbles_ ? (pick_count_ + 1) / 2 : pick_count_; }
  uint8_t pick_byte(size_t k);
  bool next_compared(const uint8_t** key, uint32_t* recno);
  bool next_replayed(const uint8_t** key, uint32_t* recno);

  int fd_;
  const std::vector<bulk_run>& runs_;
  const uint16_t key_len_;
  const bool numeric_;
  const uint32_t total_;
  const size_t record_;
  std::vector<reader> readers_;
  std::vector<size_t> heap_;  // readers with records left, smallest head first
  bulk_pick_mode mode_ = bulk_pick_mode::compare;
  bool started_ = false;  // a key was given in this pass
  size_t from_ = 0;       // the run of the key last given
  // The picks: a run number a key, in pass order; half a byte each when
  // nibbles_. Complete once a recording pass reached its end.
  std::vector<uint8_t> picks_;
  size_t pick_count_ = 0;
  bool nibbles_ = false;
  bool picks_complete_ = false;
  size_t next_pick_ = 0;
  // Picks parked in the file (from parked_at_), picks_ then holding the
  // bytes from window_first_ on.
  int64_t parked_at_ = -1;
  size_t window_first_ = 0;
};

#endif  // NDX_NDX_BULK_RUNS_H
