#include "indexer/build_strategies.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "dbcore/error.h"
#include "dbcore/file_io.h"
#include "dbcore/phase_times.h"
#include "dbcore/platform.h"
#include "indexer/mkindex_run.h"
#include "indexer/parallel_keys.h"
#include "indexer/progress.h"
#include "indexer/replace_run.h"
#include "ndx/ndx.h"
#include "ndx/ndx_bulk.h"
#include "ndx/ndx_keys.h"
#include "table/dbf.h"
#include "workarea/workarea.h"

namespace {

// Reads the current record before any of its keys is made: a record that
// the header counts but the file does not hold raises 0x1001 here, whatever
// the keys read, so no index ever lists a record past the file's end. A key
// that reads a field would fetch the same record and raise the same error on
// the same record.
void fetch_record(table_handle* table) { (void)dbf_record(table); }

// Reads the current record, then makes its key of every index, in slot
// order, one after the other into keys, as the record by record build makes
// them. made counts the keys made: after a raise, the indexes before it
// have this record's key.
void make_record_keys(table_handle* table, const std::vector<index_handle*>& indexes,
                      uint8_t* keys, size_t& made) {
  made = 0;
  fetch_record(table);
  for (index_handle* index : indexes) {
    ndx_index_key(index, table, keys);
    keys += ndx_key_len(index);
    ++made;
  }
}

// The build record by record: every record in record order is added to
// every index in slot order. The other ways must leave the same files.
void build_record_by_record(table_handle* table, run_output& shown) {
  uint32_t counter = 0;
  while (dbf_position(table) != POS_EOF) {
    shown.record(++counter);
    fetch_record(table);
    mark_and_commit(table);
    dbf_goto(table, 1, dbf_move::SKIP);
  }
}

// What a way that builds from the keys of a pass over the records does with
// them: the shape shared by the bulk build and the key passes, whose pass is
// build_from_keys below.
class key_sink {
 public:
  virtual ~key_sink() = default;
  // Takes what the build needs before the pass, for these indexes (at least
  // one). False: the build cannot be used; nothing is touched.
  virtual bool prepare(const std::vector<index_handle*>& indexes) = 0;
  // The keys of the next record, one per index in slot order, one after the
  // other. False: the build cannot be used; no index was touched.
  virtual bool take(const uint8_t* keys) = 0;
  // After an evaluation error on the next record: its keys of the first
  // `made` indexes (possibly none). keys stays valid until write.
  virtual bool take_partial(const uint8_t* keys, size_t made) = 0;
  // For a sink that takes the keys of many records at once, made side by
  // side (parallel_keys.h): room for the keys of up to `want` next records,
  // index i's at dest[i], key_len apart; *room says how many records it
  // holds (0: the keys go one record at a time through take). False: the
  // build cannot be used; no index was touched.
  virtual bool takes_blocks() const { return false; }
  virtual bool open_block(uint32_t /*want*/, uint32_t* room, uint8_t** /*dest*/) {
    *room = 0;
    return true;
  }
  // The first `count` records of the room got all their keys, in record
  // order. False: the build cannot be used; no index was touched.
  virtual bool close_block(uint32_t count) { return count == 0; }
  // The last point at which the build may give up (false), with no index
  // touched; past it the build is the one that fills the indexes.
  virtual bool finish() = 0;
  // Fills every index with the keys taken. after_error: an evaluation error
  // ended the pass and is the one to report.
  virtual void write(run_output& shown, bool after_error) = 0;
};

// The time a pass over the records takes, less what the phases measured
// inside it took (runs sorted and written): the reading (of the build's own
// table and of the workers' readers) and the evaluation, told apart.
class pass_clock {
 public:
  explicit pass_clock(table_handle* table)
      : table_(table), read_before_(dbf_read_seconds(table)), phases_before_(phases_sum()) {}
  ~pass_clock() { stop(); }
  // Ends the pass's time (once): the reading and the evaluation are added.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    double read = dbf_read_seconds(table_) - read_before_ + workers_read_;
    double inside = phases_sum() - phases_before_;
    build_phase_add(build_phase::READ, read);
    build_phase_add(build_phase::EVALUATE, std::max(0.0, wall - inside - read));
    if (workers_used_ > 0) build_phase_set_workers(int(workers_used_));
  }
  pass_clock(const pass_clock&) = delete;
  pass_clock& operator=(const pass_clock&) = delete;
  // What the pass's workers did, taken before they are given back.
  void count_workers(const parallel_keys& workers) {
    workers_read_ += workers.read_seconds();
    workers_used_ = std::max(workers_used_, workers.workers_used());
  }

 private:
  static double phases_sum() {
    double sum = 0;
    for (int p = 0; p < BUILD_PHASES; ++p) sum += build_phase_seconds(build_phase(p));
    return sum;
  }
  table_handle* table_;
  double read_before_;
  double phases_before_;
  double workers_read_ = 0;
  unsigned workers_used_ = 0;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The pass over the records that every way from keys shares: every key of
// every record made in the order of the record by record build, so that an
// evaluation error comes at the same record and index, handed to sink; then
// the indexes filled by it. On an evaluation error, the keys made before it
// go in first, which leaves the files as the record by record build leaves
// them, and the error is raised again. Returns false, with no index touched,
// when the sink cannot build; then the table may be anywhere.
//
// A sink that takes blocks of records gets their keys made on several
// threads (parallel_keys.h), a block at a time, while that goes well: at
// the first record whose keys the workers could not make, this thread takes
// over, record by record, from that record on, and meets its error as the
// record by record build does.
bool build_from_keys(table_handle* table, run_output& shown, key_sink& sink, build_path path,
                     const mkindex_options& options) {
  std::vector<index_handle*> indexes;
  std::vector<uint8_t> keys;  // the current record's, of every index
  std::vector<uint8_t*> block;  // where each index's keys of a block go
  try {
    indexes = open_indexes(table);
    if (indexes.empty()) return false;
    size_t all_keys = 0;
    for (index_handle* index : indexes) all_keys += ndx_key_len(index);
    keys.resize(all_keys);
    block.resize(indexes.size());
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!sink.prepare(indexes)) return false;
  pass_clock clock(table);
  std::optional<parallel_keys> workers;
  // The pass is over: its workers are given back and its time is taken.
  auto end_pass = [&] {
    if (workers) {
      clock.count_workers(*workers);
      workers.reset();
    }
    clock.stop();
  };
  if (unsigned n = key_workers(options.workers); n > 1 && sink.takes_blocks()) {
    try {
      workers.emplace(table, indexes, n, options.min_stretch);
    } catch (const std::bad_alloc&) {
      workers.reset();
    }
  }
  uint32_t records = 0;
  // An explicit frame rather than guarded(): besides the return of false from
  // the work, the handler itself may drop the error and return false (the
  // next way then meets it again), which guarded() never does.
  error_frame frame;
  size_t made = 0;
  try {
    while (dbf_position(table) != POS_EOF) {
      if (workers && workers->usable()) {
        uint32_t first = dbf_recno(table);
        uint32_t room = 0;
        if (!sink.open_block(dbf_record_count(table) - first + 1, &room, block.data())) return false;
        if (room > 0) {
          uint32_t done = workers->make(first, room, block.data(), shown);
          if (!sink.close_block(done)) return false;
          records += done;
          // The record that failed is made again here, and every one after.
          if (done < room) workers->release();
          dbf_goto(table, int32_t(first + done), dbf_move::RECORD);
          continue;
        }
      }
      shown.record(records + 1);
      make_record_keys(table, indexes, keys.data(), made);
      if (!sink.take(keys.data())) return false;
      ++records;
      dbf_goto(table, 1, dbf_move::SKIP);
    }
  } catch (const db_error& e) {
    if (!frame.caught(e)) throw;
    if (!sink.take_partial(keys.data(), made) || !sink.finish()) return false;
    if (options.built) *options.built = path;
    end_pass();
    sink.write(shown, true);
    frame.pop();
    reraise(e);
  }
  frame.pop();
  end_pass();
  if (!sink.finish()) return false;
  if (options.built) *options.built = path;
  sink.write(shown, false);
  return true;
}

// The bulk memory holds the keys of every index together, plus, for one
// index at a time, the sort's 32 bytes a key and half as much again for the
// merge of the parts sorted on several threads (its buffer holds the smaller
// of two parts): past it, the keys go to sorted runs on disk. With the
// default (80 MiB), a million records of any one of the benchmark's keys stay
// in memory, and ten million keep the run inside 128 MB.
constexpr size_t BULK_SORT_BYTES = 32 + 16;

// The bulk build (ndx/ndx_bulk.h): each index's keys kept, sorted, and the
// index written from them in turn. It cannot be used on a table too large
// for it, or when its keys cannot be kept in memory or on disk. A key that
// is not a number never reaches it: the indexes of the run refuse it as
// they make it.
class bulk_sink final : public key_sink {
 public:
  bulk_sink(uint32_t records, const mkindex_options& options) : records_(records), options_(options) {}

  bool prepare(const std::vector<index_handle*>& indexes) override {
    if (!ndx_bulk_fits(records_)) return false;
    indexes_ = &indexes;
    try {
      size_t per_key = BULK_SORT_BYTES;
      folders_.reserve(indexes.size());
      for (index_handle* index : indexes) {
        folders_.push_back(folder_of(ndx_path(index)));
        per_key += ndx_key_len(index);
      }
      size_t run = std::clamp<size_t>(options_.bulk_memory / per_key, 1,
                                      std::max<uint32_t>(records_, 1));
      for (size_t i = 0; i < indexes.size(); ++i) {
        bulks_.push_back(
            std::make_unique<ndx_bulk>(indexes[i], folders_[i].c_str(), options_.bulk_image));
        if (!bulks_.back()->reserve(uint32_t(run))) return false;
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  bool take(const uint8_t* keys) override { return take_partial(keys, bulks_.size()); }
  bool takes_blocks() const override { return true; }
  bool open_block(uint32_t want, uint32_t* room, uint8_t** dest) override {
    if (!make_room()) return false;
    *room = std::min(want, bulks_[0]->room_left());
    for (size_t i = 0; i < bulks_.size(); ++i) dest[i] = bulks_[i]->room(*room);
    return true;
  }
  bool close_block(uint32_t count) override {
    for (auto& b : bulks_)
      if (!b->add_made(count)) return false;
    return true;
  }
  bool take_partial(const uint8_t* keys, size_t made) override {
    if (!make_room()) return false;
    for (size_t i = 0; i < made; ++i) {
      if (!bulks_[i]->add(keys)) return false;
      keys += bulks_[i]->key_len();
    }
    return true;
  }
  bool finish() override {
    for (auto& b : bulks_)
      if (!b->finish()) return false;
    return true;
  }
  void write(run_output& shown, bool after_error) override {
    if (after_error) {
      // The evaluation error is the one reported, as when the record by
      // record build's close meets a failing write after it.
      std::optional<db_error> ignored;
      for (auto& b : bulks_) run_guarded([&] { b->write_index(); }, ignored);
      return;
    }
    if (size_t ways = side_by_side(); ways > 1 && write_side_by_side(shown, ways)) return;
    for (size_t i = 0; i < bulks_.size(); ++i) {
      shown.show("writing %s, %u of %u", ndx_name((*indexes_)[i]), unsigned(i + 1),
                 unsigned(bulks_.size()));
      bulks_[i]->write_index();
      bulks_[i].reset();  // its memory, before the next index's
    }
  }

 private:
  // Every index holds as many keys, so all are full together; they are
  // spilled only when one more key comes, so that keys that just fit stay
  // in memory.
  bool make_room() {
    if (bulks_[0]->full())
      for (auto& b : bulks_)
        if (!b->spill()) return false;
    return true;
  }

  // How many indexes are written side by side: several when every index's
  // keys are in runs on disk (the keys' memory is given back by then, and
  // each index has its own file of runs and its own descriptor), the run
  // has several workers, and their writes fit WRITE_MEMORY together
  // (their images and replays' nodes share one index's bounds); else one.
  size_t side_by_side() const {
    if (bulks_.size() < 2) return 1;
    size_t most = 0;
    for (const auto& b : bulks_) {
      if (!b->in_runs()) return 1;
      most = std::max(most, b->write_memory());
    }
    size_t ways = std::min({bulks_.size(), size_t(key_workers(options_.workers)), WRITE_WAYS});
    while (ways > 1 && ways * most > WRITE_MEMORY) --ways;
    return ways;
  }

  // Writes the indexes on `ways` threads, each taking the next index not
  // taken, in slot order; a failure stops the taking, as the one-by-one
  // writing stops at it. The failure of the first failing index in slot
  // order is raised, as it would be first one by one. False when no
  // thread could be started (nothing was written).
  bool write_side_by_side(run_output& shown, size_t ways) {
    struct outcome {
      std::optional<db_error> error;
      file_failure failure;
      double phases[BUILD_PHASES] = {};
    };
    const size_t n = bulks_.size();
    std::vector<outcome> outcomes;
    std::vector<std::thread> threads;
    try {
      outcomes.resize(n);
      threads.reserve(ways);
    } catch (const std::bad_alloc&) {
      return false;
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::condition_variable finished;
    size_t done = 0;
    auto work = [&] {
      for (;;) {
        size_t i = next.fetch_add(1);
        if (i >= n || stop.load()) break;
        outcome& o = outcomes[i];
        try {
          if (!run_guarded([&] { bulks_[i]->write_index(); }, o.error)) {
            o.failure = file_last_failure();
            stop = true;
          }
        } catch (...) {
          o.error.emplace(ERR_NO_MEMORY, nullptr, 0);
          stop = true;
        }
        build_phase_take(o.phases);
      }
      std::lock_guard<std::mutex> hold(lock);
      ++done;
      finished.notify_one();
    };
    for (auto& b : bulks_) b->share_memory(unsigned(ways));
    auto start = std::chrono::steady_clock::now();
    for (size_t t = 0; t < ways; ++t) {
      try {
        threads.emplace_back(work);
      } catch (...) {
        break;
      }
    }
    if (threads.empty()) {
      for (auto& b : bulks_) b->share_memory(1);
      return false;
    }
    for (size_t shown_index = 0;;) {
      // The line names the last index taken.
      size_t taken = std::min(next.load(), n);
      if (taken > shown_index) {
        shown_index = taken;
        shown.show("writing %s, %u of %u", ndx_name((*indexes_)[taken - 1]), unsigned(taken),
                   unsigned(n));
      }
      std::unique_lock<std::mutex> hold(lock);
      if (done == threads.size()) break;
      finished.wait_for(hold, std::chrono::milliseconds(50));
    }
    for (std::thread& t : threads) t.join();
    // The threads' phases, as shares of the time they took together.
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double summed = 0;
    for (const outcome& o : outcomes)
      for (double p : o.phases) summed += p;
    for (const outcome& o : outcomes) build_phase_add_all(o.phases, summed > 0 ? wall / summed : 0);
    for (size_t i = 0; i < n; ++i) {
      if (!outcomes[i].error) continue;
      file_note_failure(outcomes[i].failure);
      reraise(*outcomes[i].error);
    }
    for (auto& b : bulks_) b.reset();
    return true;
  }

  // At most this many indexes are written side by side: their images and
  // replays share the one index's bounds, and more ways gain little.
  static constexpr size_t WRITE_WAYS = 4;
  // The memory indexes written side by side may take together besides the
  // bounds they share (the keys of the pass had more, and have given it
  // back): four ways up to about a million records, one at ten million.
  static constexpr size_t WRITE_MEMORY = size_t(64) << 20;

  uint32_t records_;
  const mkindex_options& options_;
  const std::vector<index_handle*>* indexes_ = nullptr;  // the pass's, while it runs
  std::vector<std::string> folders_;  // outlive the bulks, which name them
  std::vector<std::unique_ptr<ndx_bulk>> bulks_;
};

// One index's keys of every record, in record order, in an unnamed file
// (on the disk that will hold the index), written through a buffer.
struct key_store {
  index_handle* index;
  uint16_t key_len;
  int fd = -1;
  std::vector<uint8_t> pending;  // keys not written yet
  key_store(index_handle* i, uint16_t len) : index(i), key_len(len) {}
  key_store(key_store&& other) noexcept
      : index(other.index), key_len(other.key_len), fd(other.fd), pending(std::move(other.pending)) {
    other.fd = -1;
  }
  ~key_store() {
    if (fd >= 0) plat_close(fd);
  }
  // Room for the buffer, taken before the pass so that storing a key never
  // allocates; false when there is no memory for it.
  bool reserve() {
    try {
      pending.reserve(STORE_BUFFER + key_len);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  // False when the keys cannot be written.
  bool put(const uint8_t* key) {
    pending.insert(pending.end(), key, key + key_len);
    return pending.size() < STORE_BUFFER || flush();
  }
  bool flush() {
    if (pending.empty()) return true;
    bool written = plat_write(fd, pending.data(), pending.size()) == long(pending.size());
    pending.clear();
    return written;
  }
  static constexpr size_t STORE_BUFFER = 1 << 16;
};

// The key passes: every key stored in a file per index, then each index
// filled on its own from its keys in record order, so that each has the
// whole page pool (faster than record by record with several indexes). An
// index's bytes depend only on the order of its own insertions, so the
// files are those of the record by record build. It cannot be used with
// fewer than two indexes (nothing to gain), or when the keys cannot be
// stored.
class key_pass_sink final : public key_sink {
 public:
  // The stores of the indexes, their buffers and the fill buffer, all taken
  // before the pass (false: no memory for them, or a store that cannot be
  // made).
  bool prepare(const std::vector<index_handle*>& indexes) override {
    try {
      size_t longest = 0;
      stores_.reserve(INDEX_SLOTS);
      for (index_handle* index : indexes) {
        stores_.emplace_back(index, ndx_key_len(index));
        longest = std::max<size_t>(longest, ndx_key_len(index));
      }
      if (stores_.size() < 2) return false;
      fill_.resize(longest * FILL_CHUNK);
      for (key_store& s : stores_) {
        if (!s.reserve()) return false;
        if ((s.fd = plat_create_unnamed(folder_of(ndx_path(s.index)).c_str())) < 0) return false;
      }
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  bool take(const uint8_t* keys) override {
    for (key_store& s : stores_) {
      if (!s.put(keys)) return false;
      keys += s.key_len;
    }
    ++records_;
    return true;
  }
  // The failing record's keys are added straight from keys, after the
  // stored ones.
  bool take_partial(const uint8_t* keys, size_t made) override {
    partial_ = keys;
    partial_count_ = made;
    return true;
  }
  // Keys that cannot be stored leave every index untouched: the next way
  // meets the same error on the same record.
  bool finish() override {
    for (key_store& s : stores_)
      if (!s.flush()) return false;
    return true;
  }
  void write(run_output& shown, bool after_error) override {
    size_t offset = 0;
    for (size_t i = 0; i < stores_.size(); ++i) {
      key_store& s = stores_[i];
      shown.show("writing %s, %u of %u", ndx_name(s.index), unsigned(i + 1),
                 unsigned(stores_.size()));
      fill(s);
      if (after_error && i < partial_count_) ndx_add_new_entry(s.index, partial_ + offset, records_ + 1);
      offset += s.key_len;
      // Written now in block order, then dropped from the pool: the next
      // index's fill starts with an empty pool, as a build of one index does.
      // Not after an evaluation error, which is the one to report: the close
      // writes what it can.
      if (!after_error && i + 1 < stores_.size()) {
        ndx_flush(s.index);
        ndx_pool_drop_pages();
      }
    }
  }

 private:
  static constexpr uint32_t FILL_CHUNK = 4096;  // keys read at a time

  // Adds the stored keys of every record to the store's index, in record
  // order.
  void fill(key_store& s) {
    if (plat_seek(s.fd, 0) != 0) raise_os_error_plain();
    for (uint32_t done = 0; done < records_;) {
      uint32_t n = records_ - done < FILL_CHUNK ? records_ - done : FILL_CHUNK;
      size_t bytes = size_t(n) * s.key_len;
      long got = plat_read(s.fd, fill_.data(), bytes);
      if (got < 0) raise_os_error_plain();
      if (size_t(got) != bytes) raise_code(ERR_EOF);
      for (uint32_t k = 0; k < n; ++k)
        ndx_add_new_entry(s.index, fill_.data() + size_t(k) * s.key_len, done + k + 1);
      done += n;
    }
  }

  std::vector<key_store> stores_;
  std::vector<uint8_t> fill_;  // room for FILL_CHUNK keys of the longest length
  uint32_t records_ = 0;       // records whose keys are stored
  const uint8_t* partial_ = nullptr;
  size_t partial_count_ = 0;
};

}  // namespace

std::vector<index_handle*> open_indexes(table_handle* table) {
  std::vector<index_handle*> indexes;
  for (int16_t slot = 0; slot < INDEX_SLOTS; ++slot)
    if (index_handle* index = ndx_slot(table, slot)) indexes.push_back(index);
  return indexes;
}

void build_indexes(table_handle* table, run_output& shown, const mkindex_options& options) {
  if (options.built) options.built->reset();
  // Each way's buffers and files are given back before the next way starts.
  if (options.build == build_path::BULK) {
    bulk_sink bulk(dbf_record_count(table), options);
    if (build_from_keys(table, shown, bulk, build_path::BULK, options)) return;
  }
  if (options.build != build_path::RECORD_BY_RECORD) {
    dbf_goto(table, 1, dbf_move::RECORD);
    key_pass_sink passes;
    if (build_from_keys(table, shown, passes, build_path::KEY_PASSES, options)) return;
  }
  dbf_goto(table, 1, dbf_move::RECORD);
  if (options.built) *options.built = build_path::RECORD_BY_RECORD;
  build_record_by_record(table, shown);
}
