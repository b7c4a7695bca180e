#include "indexer/parallel_keys.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "dbcore/error.h"
#include "dbcore/platform.h"
#include "expr/engine.h"
#include "indexer/progress.h"
#include "ndx/ndx.h"
#include "ndx/ndx_keys.h"
#include "table/dbf.h"

namespace {

// MKINDEX_THREADS as a cap: a positive whole number, else none (0).
unsigned workers_cap() {
  const char* text = plat_getenv(KEY_WORKERS_VARIABLE);
  if (!text || !*text) return 0;
  char* end = nullptr;
  unsigned long n = std::strtoul(text, &end, 10);
  if (*end != 0 || n == 0 || text[0] == '-' || text[0] == '+') return 0;
  return n > MAX_KEY_WORKERS ? MAX_KEY_WORKERS : unsigned(n);
}

}  // namespace

unsigned key_workers(unsigned asked) {
  unsigned n = asked;
  if (n == 0) {
    n = plat_cpu_count();
    if (unsigned cap = workers_cap(); cap != 0 && cap < n) n = cap;
  }
  return std::clamp(n, 1u, MAX_KEY_WORKERS);
}

// What the build's thread and the workers share: the block being made, and
// the turns. A worker waits for a new turn (generation), makes its stretch of
// the block, and says it is done; release ends the turns (quit).
struct parallel_keys::pool {
  std::mutex lock;
  std::condition_variable go;        // a new turn, or quit
  std::condition_variable finished;  // a worker is done with its turn
  uint64_t generation = 0;
  bool quit = false;
  int finished_count = 0;
  size_t used = 0;  // the workers of this turn (the first `used` slots)
  uint32_t first = 0;
  uint8_t* const* dest = nullptr;
  // The lowest record of the turn that failed so far: records past it need
  // not be made.
  std::atomic<uint32_t> stop_at{UINT32_MAX};
  std::vector<std::thread> threads;
};

// One worker's own: everything its evaluations read and write, and what it
// did with its stretch of the block being made.
struct parallel_keys::slot {
  expr_engine engine;
  table_handle* reader = nullptr;
  std::vector<ndx_key_maker*> makers;
  bool on_thread = false;  // a thread of its own waits for its turns
  // The current block's stretch: records from .. to - 1.
  uint32_t from = 0, to = 0;
  // Records of the stretch with all their keys, in order (read by the
  // build's thread while the worker runs).
  std::atomic<uint32_t> done{0};
  // The worker stopped on a record whose keys could not all be made.
  bool failed = false;
  uint32_t failed_at = 0;

  ~slot() {
    for (ndx_key_maker* m : makers) ndx_key_maker_free(m);
    if (reader) {
      std::optional<db_error> ignored;  // a reader's close writes nothing
      run_guarded([&] { dbf_close(reader); }, ignored);
    }
    expr_release(engine);
  }
};

parallel_keys::parallel_keys(table_handle* table, const std::vector<index_handle*>& indexes,
                             unsigned workers, uint32_t min_stretch)
    : min_stretch_(std::max<uint32_t>(min_stretch, 1)) {
  if (workers < 2 || indexes.empty()) return;
  // Nothing here is needed for the build: a failure (memory, a read of an
  // index's key text) leaves the keys to the build's own thread, which
  // meets the same failure if it is one for good.
  error_frame frame;
  try {
    indexes_ = indexes;
    for (index_handle* index : indexes) key_lens_.push_back(ndx_key_len(index));
    pool_ = std::make_unique<pool>();
    pool_->threads.reserve(workers);
    slots_.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) {
      slots_.push_back(std::make_unique<slot>());
      slot& s = *slots_.back();
      s.makers.reserve(indexes.size());
      s.reader = dbf_open_reader(table);
      for (index_handle* index : indexes) s.makers.push_back(ndx_key_maker_new(index, s.reader));
    }
  } catch (const db_error& e) {
    if (!frame.caught(e)) throw;
    release();
  } catch (const std::bad_alloc&) {
    release();
  }
}

parallel_keys::~parallel_keys() { release(); }

void parallel_keys::release() {
  if (pool_) {
    {
      std::lock_guard<std::mutex> hold(pool_->lock);
      pool_->quit = true;
    }
    pool_->go.notify_all();
    for (std::thread& t : pool_->threads) t.join();
  }
  std::vector<std::unique_ptr<slot>>().swap(slots_);
  pool_.reset();
}

// The threads, started at the first block that has more than one stretch;
// a slot whose thread cannot be started has its stretches made by the
// build's thread.
void parallel_keys::start_threads() {
  threads_started_ = true;
  for (size_t k = 0; k < slots_.size(); ++k) {
    try {
      pool_->threads.emplace_back([this, k] { work(k); });
      slots_[k]->on_thread = true;
    } catch (...) {
    }
  }
}

void parallel_keys::work(size_t k) {
  pool& p = *pool_;
  slot& s = *slots_[k];
  uint64_t seen = 0;
  std::unique_lock<std::mutex> hold(p.lock);
  for (;;) {
    p.go.wait(hold, [&] { return p.quit || p.generation != seen; });
    if (p.quit) return;
    seen = p.generation;
    if (k >= p.used) continue;
    uint32_t first = p.first;
    uint8_t* const* dest = p.dest;
    hold.unlock();
    run_stretch(s, first, dest);
    hold.lock();
    ++p.finished_count;
    p.finished.notify_one();
  }
}

void parallel_keys::run_stretch(slot& s, uint32_t first, uint8_t* const* dest) {
  std::atomic<uint32_t>& stop_at = pool_->stop_at;
  uint32_t r = s.from;
  bool made = false;
  try {
    std::optional<db_error> failure;
    made = run_guarded(
        [&] {
          for (; r < s.to; ++r) {
            // A record before this one failed: the rest counts for nothing.
            if (stop_at.load(std::memory_order_relaxed) < r) return;
            dbf_goto(s.reader, int32_t(r), dbf_move::RECORD);
            // Read before any key, as the build's thread reads it: a record
            // the file does not hold fails here.
            (void)dbf_record(s.reader);
            for (size_t i = 0; i < s.makers.size(); ++i)
              ndx_make_key(s.engine, s.makers[i], s.reader,
                           dest[i] + size_t(r - first) * key_lens_[i]);
            s.done.store(r - s.from + 1, std::memory_order_release);
          }
        },
        failure);
  } catch (...) {
    made = false;
  }
  if (!made) {
    s.failed = true;
    s.failed_at = r;
    uint32_t seen = stop_at.load(std::memory_order_relaxed);
    while (r < seen && !stop_at.compare_exchange_weak(seen, r, std::memory_order_relaxed)) {
    }
  }
}

uint32_t parallel_keys::make(uint32_t first, uint32_t count, uint8_t* const* dest,
                             run_output& shown) {
  pool& p = *pool_;
  const size_t used = std::clamp<size_t>(count / min_stretch_, 1, slots_.size());
  uint32_t from = first;
  for (size_t k = 0; k < used; ++k) {
    slot& s = *slots_[k];
    uint32_t length = uint32_t(count / used + (k < count % used ? 1 : 0));
    s.from = from;
    s.to = from + length;
    from = s.to;
    s.done.store(0, std::memory_order_relaxed);
    s.failed = false;
  }
  double read_before = 0;
  for (size_t k = 0; k < used; ++k) read_before += dbf_read_seconds(slots_[k]->reader);
  // One stretch is made here: a thread would only be waited for.
  if (used > 1 && !threads_started_) start_threads();
  int on_threads = 0;
  for (size_t k = 0; k < used; ++k) on_threads += used > 1 && slots_[k]->on_thread ? 1 : 0;
  p.stop_at.store(UINT32_MAX, std::memory_order_relaxed);
  if (on_threads > 0) {
    {
      std::lock_guard<std::mutex> hold(p.lock);
      p.used = used;
      p.first = first;
      p.dest = dest;
      p.finished_count = 0;
      ++p.generation;
    }
    p.go.notify_all();
  }
  for (size_t k = 0; k < used; ++k)
    if (used == 1 || !slots_[k]->on_thread) run_stretch(*slots_[k], first, dest);

  // The records made so far, from the first stretch on, with no gap.
  auto made_in_order = [&] {
    uint32_t made = 0;
    for (size_t k = 0; k < used; ++k) {
      const slot& s = *slots_[k];
      uint32_t d = s.done.load(std::memory_order_acquire);
      made += d;
      if (d < s.to - s.from) break;
    }
    return made;
  };
  uint32_t shown_up_to = 0;
  auto show = [&](uint32_t made) {
    for (; shown_up_to < made; ++shown_up_to) shown.record(first + shown_up_to);
  };
  if (on_threads > 0) {
    std::unique_lock<std::mutex> hold(p.lock);
    while (p.finished_count < on_threads) {
      p.finished.wait_for(hold, std::chrono::milliseconds(50));
      hold.unlock();
      show(made_in_order());
      hold.lock();
    }
  }
  double read_after = 0;
  for (size_t k = 0; k < used; ++k) read_after += dbf_read_seconds(slots_[k]->reader);
  read_seconds_ += (read_after - read_before) / double(used);
  workers_used_ = std::max(workers_used_, unsigned(used));
  // The stretches before the first failure are whole; past it nothing counts.
  uint32_t made = 0;
  bool failed = false;
  for (size_t k = 0; k < used; ++k) {
    slot& s = *slots_[k];
    bool keep = !failed;
    if (!failed) {
      if (s.failed) {
        made += s.failed_at - s.from;
        failed = true;
      } else {
        made += s.to - s.from;
      }
    }
    for (ndx_key_maker* m : s.makers) ndx_key_maker_settle(m, keep);
  }
  show(made);
  return made;
}
