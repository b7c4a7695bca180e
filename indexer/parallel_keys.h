// The keys of a stretch of records made on several threads, for a build
// that takes them a block at a time (the bulk build).
//
// Kept true:
//   - A key made here is the key the build's thread makes of that record
//     (ndx_index_key): each worker evaluates on an engine of its own, over a
//     reader of its own (dbf_open_reader: the records read at their offsets,
//     not through the table's record page) and with key makers of its own
//     (ndx_key_maker), so EVAL, TYPE, the string space and every check work
//     per evaluation as on one thread.
//   - The block is cut into one stretch of consecutive records per worker.
//     make answers how many records from the block's first got all their
//     keys: all of them, or those before the first record (in record order)
//     on which a key could not be made, whatever the failure. What workers
//     made past that record counts for nothing (their cut counts are
//     forgotten), and that record itself is left to the build's thread,
//     which makes its keys again and meets its error with its texts and
//     state, as when one thread makes every key.
//   - The workers' threads are started at the first block with more than
//     one stretch and wait between blocks; release (and the destructor)
//     joins them. A worker whose thread cannot be started has its stretch
//     made on the calling thread. make returns once every stretch is done.
#ifndef INDEXER_PARALLEL_KEYS_H
#define INDEXER_PARALLEL_KEYS_H

#include <cstdint>
#include <memory>
#include <vector>

struct index_handle;
class run_output;
struct table_handle;

// The most workers a build uses.
constexpr unsigned MAX_KEY_WORKERS = 64;
// The environment variable that caps the workers of a build whose number
// is not given (a positive whole number; anything else is ignored).
constexpr const char* KEY_WORKERS_VARIABLE = "MKINDEX_THREADS";

// The workers for a build: asked when not 0, else the processors the
// process may run on capped by MKINDEX_THREADS; at most MAX_KEY_WORKERS.
unsigned key_workers(unsigned asked);

class parallel_keys {
 public:
  // Workers (at least 2) for the keys of indexes, in slot order, over table;
  // a stretch is given min_stretch records at least. With fewer than 2
  // workers, or when the readers and makers cannot be made (no memory),
  // it is not usable and holds nothing.
  parallel_keys(table_handle* table, const std::vector<index_handle*>& indexes, unsigned workers,
                uint32_t min_stretch);
  ~parallel_keys();
  parallel_keys(const parallel_keys&) = delete;
  parallel_keys& operator=(const parallel_keys&) = delete;

  bool usable() const { return !slots_.empty(); }
  // Gives back the workers' readers and makers; it is not usable after.
  void release();

  // Makes the keys of records first to first + count - 1: index i's key of
  // record first + k at dest[i] + k * key_len(i). shown counts each record
  // made, in record order. Returns the records from first that got all
  // their keys. REQUIRES: usable(); those records exist in the header's
  // count.
  uint32_t make(uint32_t first, uint32_t count, uint8_t* const* dest, run_output& shown);
  // The wall time the workers spent reading records, as the mean over the
  // workers of each block, summed over the blocks; and the most workers a
  // block used.
  double read_seconds() const { return read_seconds_; }
  unsigned workers_used() const { return workers_used_; }

 private:
  struct slot;
  struct pool;
  void start_threads();
  void work(size_t k);
  void run_stretch(slot& s, uint32_t first, uint8_t* const* dest);

  std::vector<index_handle*> indexes_;
  std::vector<uint16_t> key_lens_;
  uint32_t min_stretch_;
  std::vector<std::unique_ptr<slot>> slots_;
  std::unique_ptr<pool> pool_;
  bool threads_started_ = false;
  double read_seconds_ = 0;
  unsigned workers_used_ = 0;
};

#endif  // INDEXER_PARALLEL_KEYS_H
