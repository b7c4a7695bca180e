#include "ndx/ndx_bulk.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <thread>

#include "dbcore/bytes.h"
#include "dbcore/error.h"
#include "dbcore/file_io.h"
#include "dbcore/platform.h"
#include "ndx/ndx_format.h"
#include "ndx/ndx_handle.h"

namespace {

// Below 2^24 keys no tree can reach the 24 levels of a path: every node but
// the root keeps at least two entries after a split, so 24 levels need 2^23
// leaves of two keys.
constexpr uint32_t BULK_MAX_RECORDS = (1u << 24) - 1;

constexpr uint32_t NONE = UINT32_MAX;  // no rank: a slot never written

// The order of keys as the build's descent sees it (ndx_compare_after):
// numbers as doubles (-0 equal to 0; no NaN gets here), texts as unsigned
// bytes. A text's first eight bytes as one number (its next eight give a
// second one, and so on), a double's bits made unsigned-ordered: two keys
// compare as these numbers in turn.
uint64_t order_prefix(const uint8_t* key, bool numeric, uint16_t key_len, uint16_t from = 0) {
  if (numeric) {
    if (from) return 0;
    double d = get_f64(key);
    if (d == 0) d = 0.0;
    uint64_t u = std::bit_cast<uint64_t>(d);
    return (u >> 63) ? ~u : u | (uint64_t(1) << 63);
  }
  if (key_len <= from) return 0;
  if (key_len - from >= 8) {
    uint64_t v;
    std::memcpy(&v, key + from, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
  }
  uint64_t v = 0;
  uint16_t n = uint16_t(key_len - from);
  for (uint16_t i = 0; i < n; ++i) v = v << 8 | key[from + i];
  return n < 8 ? v << (8 * (8 - n)) : v;
}

constexpr uint16_t PREFIX_BYTES = 16;  // in the two prefixes of a run reader's head

// The bytes of two texts from `from` on, compared as memcmp compares them:
// eight at a time as big-endian numbers.
int compare_rest(const uint8_t* a, const uint8_t* b, bool numeric, uint16_t key_len,
                 uint16_t from = PREFIX_BYTES) {
  if (numeric) return 0;
  for (; from < key_len; from = uint16_t(from + 8)) {
    uint64_t x = order_prefix(a, false, key_len, from);
    uint64_t y = order_prefix(b, false, key_len, from);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// An item of the sort in memory: a key's first N eight-byte prefixes and
// its place. Numbers and texts of at most 8 bytes take one, texts of at most
// 16 two (the prefixes decide their order); longer texts take three, since
// names that share their first 16 bytes are common and a tie there would
// otherwise read both keys from wherever they lie in memory.
template <size_t N>
struct sort_item {
  uint64_t prefix[N];
  uint32_t at;  // the key's place in the run, which is record order

  sort_item() = default;
  // Copied member by member: for a type copied as bytes the library's sort
  // and merge move each short stretch with a call to memmove, which cost
  // more than the moves themselves.
  sort_item(const sort_item& o) : at(o.at) {
    for (size_t i = 0; i < N; ++i) prefix[i] = o.prefix[i];
  }
  sort_item& operator=(const sort_item& o) {
    for (size_t i = 0; i < N; ++i) prefix[i] = o.prefix[i];
    at = o.at;
    return *this;
  }
};

// A run record on disk: the key bytes, then the record number.
constexpr size_t RECNO_SIZE = 4;
constexpr size_t IO_CHUNK = 60 * 1024;  // a transfer, under write_exact's 64 KiB

// Present ranks during the replay: a bit per rank, and counts per 64 ranks
// in a Fenwick tree, for the number of ranks below a rank and the k-th rank.
class rank_set {
 public:
  explicit rank_set(uint32_t ranks)
      : words_((size_t(ranks) + 63) / 64), bits_(words_, 0), tree_(words_ + 1, 0) {
    top_ = 1;
    while (top_ * 2 <= words_) top_ *= 2;
  }
  void add(uint32_t r) {
    size_t w = r >> 6;
    bits_[w] |= uint64_t(1) << (r & 63);
    for (size_t i = w + 1; i <= words_; i += i & (~i + 1)) ++tree_[i];
  }
  // Ranks present below r.
  uint32_t below(uint32_t r) const {
    size_t w = r >> 6;
    uint32_t n = 0;
    for (size_t i = w; i > 0; i -= i & (~i + 1)) n += tree_[i];
    uint64_t low = (uint64_t(1) << (r & 63)) - 1;
    if (w < words_) n += uint32_t(std::popcount(bits_[w] & low));
    return n;
  }
  // The k-th present rank, from 0. REQUIRES: k < the number present.
  uint32_t select(uint32_t k) const {
    size_t w = 0;
    for (size_t step = top_; step > 0; step /= 2) {
      if (w + step <= words_ && tree_[w + step] <= k) {
        w += step;
        k -= tree_[w];
      }
    }
    uint64_t x = bits_[w];
    for (; k > 0; --k) x &= x - 1;
    return uint32_t(w * 64 + size_t(std::countr_zero(x)));
  }

 private:
  size_t words_;
  std::vector<uint64_t> bits_;
  std::vector<uint32_t> tree_;
  size_t top_;
};

// The leaves by their last ranks, and their key counts, for finding a
// rank's leaf without a descent. Every leaf but the last (the rightmost: a
// split gives the lower half to a new leaf) ends at a separator, its
// greatest key when it split; ranks between two such ends belong to the
// leaf of the higher one, and the last leaf ends at the last rank. The ends
// are bits in three levels (a bit per rank, per word, per 64 words), and
// each leaf's key count is kept at its end, a byte a rank.
class leaf_ends {
 public:
  explicit leaf_ends(uint32_t ranks)
      : bits_((size_t(ranks) + 63) / 64 + 1, 0),
        words_((bits_.size() + 63) / 64 + 1, 0),
        groups_((words_.size() + 63) / 64 + 1, 0),
        count_(ranks, 0),
        last_(ranks == 0 ? 0 : ranks - 1) {}

  // The end of the leaf whose range holds rank r (r not an end itself).
  uint32_t end_of(uint32_t r) const {
    uint32_t end = next_end(r);
    return end == NONE ? last_ : end;
  }
  // The key count of the leaf that ends at `end`.
  uint8_t& count_at(uint32_t end) { return count_[end]; }

  void add(uint32_t end) {
    size_t w = end >> 6;
    bits_[w] |= uint64_t(1) << (end & 63);
    words_[w >> 6] |= uint64_t(1) << (w & 63);
    groups_[w >> 12] |= uint64_t(1) << ((w >> 6) & 63);
  }

 private:
  static uint64_t from_bit(size_t at) { return ~uint64_t(0) << (at & 63); }

  // The smallest end greater than r, or NONE.
  uint32_t next_end(uint32_t r) const {
    size_t at = size_t(r) + 1;
    size_t w = at >> 6;
    if (w >= bits_.size()) return NONE;
    if (uint64_t b = bits_[w] & from_bit(at)) return uint32_t(w * 64 + size_t(std::countr_zero(b)));
    size_t word = next_word(w + 1);
    if (word == NONE) return NONE;
    return uint32_t(word * 64 + size_t(std::countr_zero(bits_[word])));
  }

  // The first word of bits_ at or after from that holds an end, or NONE.
  size_t next_word(size_t from) const {
    size_t i = from >> 6;
    if (i >= words_.size()) return NONE;
    if (uint64_t m = words_[i] & from_bit(from)) return i * 64 + size_t(std::countr_zero(m));
    size_t j = i + 1;  // the first word of words_ still to look at
    size_t g = j >> 6;
    if (g >= groups_.size()) return NONE;
    uint64_t m = groups_[g] & from_bit(j);
    while (!m) {
      if (++g >= groups_.size()) return NONE;
      m = groups_[g];
    }
    size_t k = g * 64 + size_t(std::countr_zero(m));
    return k * 64 + size_t(std::countr_zero(words_[k]));
  }

  std::vector<uint64_t> bits_;    // a bit per rank
  std::vector<uint64_t> words_;   // a bit per word of bits_ that holds an end
  std::vector<uint64_t> groups_;  // a bit per word of words_ that holds one
  std::vector<uint8_t> count_;    // per rank: the key count of the leaf ending there
  uint32_t last_;                 // the last rank, where the last leaf ends
};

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

namespace {

// Sorts with several threads when there are many items: each sorts a
// part, then the parts are merged in pairs. Where a thread cannot be
// started, its part is sorted here.
template <typename Item, typename Less>
void sort_items(std::vector<Item>& items, Less less) {
  constexpr size_t PARALLEL_FROM = size_t(1) << 12;
  size_t parts = std::min<size_t>(8, std::max(1u, std::thread::hardware_concurrency()));
  if (items.size() < PARALLEL_FROM || parts < 2) {
    std::sort(items.begin(), items.end(), less);
    return;
  }
  std::vector<size_t> bounds;
  for (size_t i = 0; i <= parts; ++i) bounds.push_back(items.size() * i / parts);
  auto run_all = [](auto&& work, size_t count) {
    std::vector<std::thread> threads;
    size_t started = 1;  // work 0 is done here
    try {
      threads.reserve(count);
      for (; started < count; ++started) threads.emplace_back([&work, started] { work(started); });
    } catch (...) {
      // No more threads: the rest are done here.
    }
    work(0);
    for (size_t i = started; i < count; ++i) work(i);
    for (std::thread& t : threads) t.join();
  };
  auto at = [&](size_t i) { return items.begin() + long(i); };
  run_all([&](size_t i) { std::sort(at(bounds[i]), at(bounds[i + 1]), less); }, parts);
  for (size_t width = 1; width < parts; width *= 2) {
    size_t merges = (parts + 2 * width - 1) / (2 * width);
    run_all(
        [&](size_t m) {
          size_t lo = bounds[std::min(parts, 2 * width * m)];
          size_t mid = bounds[std::min(parts, 2 * width * m + width)];
          size_t hi = bounds[std::min(parts, 2 * width * (m + 1))];
          std::inplace_merge(at(lo), at(mid), at(hi), less);
        },
        merges);
  }
}

// Sorts items in record order (item i has at == i) by their two prefixes
// when these differ in at most two of their sixteen bytes (keys of one
// letter, say, where a comparison sort spends its time on ties): a stable
// counting sort of the record places on each such byte, least significant
// first, gives the order of the comparison sort, ties in record order; the
// items are then made again in that order by item_at. False, with the items
// untouched, when it does not apply. Throws std::bad_alloc.
template <size_t N, typename ItemAt>
bool sort_by_few_bytes(std::vector<sort_item<N>>& items, ItemAt item_at) {
  constexpr int MOST = 2;
  constexpr int BYTES = int(8 * N);
  uint64_t differ[N] = {};
  for (const sort_item<N>& it : items)
    for (size_t p = 0; p < N; ++p) differ[p] |= it.prefix[p] ^ items[0].prefix[p];
  // Byte b counts from the least significant byte of the last prefix.
  auto byte_in = [](const uint64_t* prefixes, int b) {
    return size_t((prefixes[N - 1 - size_t(b / 8)] >> (8 * (b % 8))) & 0xFF);
  };
  int shifts[MOST];  // the bytes that differ, least significant first
  int n = 0;
  for (int b = 0; b < BYTES; ++b) {
    if (byte_in(differ, b) == 0) continue;
    if (n == MOST) return false;
    shifts[n++] = b;
  }
  if (n == 0) return true;  // all alike: record order is the order
  auto byte_of = [&](uint32_t at, int b) { return byte_in(items[at].prefix, b); };
  std::vector<uint32_t> places(items.size()), other(items.size());
  for (uint32_t i = 0; i < places.size(); ++i) places[i] = i;
  for (int p = 0; p < n; ++p) {
    uint32_t start[256] = {};
    for (uint32_t at : places) ++start[byte_of(at, shifts[p])];
    uint32_t sum = 0;
    for (uint32_t& c : start) {
      uint32_t count = c;
      c = sum;
      sum += count;
    }
    for (uint32_t at : places) other[start[byte_of(at, shifts[p])]++] = at;
    places.swap(other);
  }
  for (size_t i = 0; i < items.size(); ++i) items[i] = item_at(places[i]);
  return true;
}

// The places of one run's keys in the order of (key, record number), with
// items of N prefixes.
template <size_t N>
void sort_places(const std::vector<uint8_t>& keys, uint32_t count, uint16_t key_len,
                 bool numeric, std::vector<uint32_t>& places) {
  std::vector<sort_item<N>> items(count);
  const uint8_t* base = keys.data();
  auto item_at = [base, key_len, numeric](uint32_t i) {
    const uint8_t* k = base + size_t(i) * key_len;
    sort_item<N> it;
    for (size_t p = 0; p < N; ++p) it.prefix[p] = order_prefix(k, numeric, key_len, uint16_t(8 * p));
    it.at = i;
    return it;
  };
  for (uint32_t i = 0; i < count; ++i) items[i] = item_at(i);
  bool counted = false;
  if constexpr (N <= 2) counted = count > 0 && sort_by_few_bytes(items, item_at);
  if (!counted) {
    constexpr uint16_t decided = uint16_t(8 * N);  // bytes the prefixes hold
    sort_items(items, [base, key_len, numeric](const sort_item<N>& a, const sort_item<N>& b) {
      for (size_t p = 0; p < N; ++p)
        if (a.prefix[p] != b.prefix[p]) return a.prefix[p] < b.prefix[p];
      int c = compare_rest(base + size_t(a.at) * key_len, base + size_t(b.at) * key_len, numeric,
                           key_len, decided);
      return c != 0 ? c < 0 : a.at < b.at;
    });
  }
  places.resize(count);
  for (uint32_t i = 0; i < count; ++i) places[i] = items[i].at;
}

// Sorts the keys of one run: their places in the order of (key, record
// number). False when there is no memory for it.
bool sort_run(const std::vector<uint8_t>& keys, uint32_t count, uint16_t key_len, bool numeric,
              std::vector<uint32_t>& places) {
  try {
    if (numeric || key_len <= 8)
      sort_places<1>(keys, count, key_len, numeric, places);
    else if (key_len <= PREFIX_BYTES)
      sort_places<2>(keys, count, key_len, numeric, places);
    else
      sort_places<3>(keys, count, key_len, numeric, places);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

bool ndx_bulk::spill() {
  if (run_count_ == 0) return true;
  try {
    std::vector<uint32_t> order;
    if (!sort_run(keys_, run_count_, key_len_, numeric_, order)) return false;
    if (fd_ < 0 && (fd_ = plat_create_unnamed(folder_)) < 0) return false;
    const size_t record = key_len_ + RECNO_SIZE;
    std::vector<uint8_t> out;
    out.reserve(IO_CHUNK / record * record);
    uint32_t first = total_ - run_count_ + 1;
    int64_t at = file_size_;
    if (plat_seek(fd_, at) != 0) return false;
    for (const uint32_t& place : order) {
      const uint8_t* key = keys_.data() + size_t(place) * key_len_;
      out.insert(out.end(), key, key + key_len_);
      uint8_t recno[RECNO_SIZE];
      put_u32(recno, first + place);
      out.insert(out.end(), recno, recno + RECNO_SIZE);
      if (out.size() + record > out.capacity() || &place == &order.back()) {
        if (plat_write(fd_, out.data(), out.size()) != long(out.size())) return false;
        file_size_ += int64_t(out.size());
        out.clear();
      }
    }
    runs_.push_back({at, run_count_});
  } catch (const std::bad_alloc&) {
    return false;
  }
  keys_.clear();
  run_count_ = 0;
  return true;
}

// The keys of the index in the order of (key, record number), from the
// run in memory or merged from the runs on disk; can start again.
struct ndx_bulk::sorted_source {
  ndx_bulk& bulk;
  const size_t record;
  std::vector<uint32_t> order;  // the run in memory: its places, sorted
  size_t next_in_order = 0;
  struct reader {
    int64_t offset;  // of the next record not in the buffer
    uint32_t left;   // records not in the buffer
    std::vector<uint8_t> buffer;
    size_t at = 0, end = 0;
    uint64_t prefix = 0, prefix2 = 0;
  };
  std::vector<reader> readers;
  std::vector<size_t> heap;  // readers with records left, smallest head first
  // The run each key of a whole pass came from, in order: a later pass
  // takes the keys from the runs in that order, without comparing them.
  // Kept for up to 256 runs, when there is memory for it: half a byte a key
  // for up to 16 runs, else a byte.
  std::vector<uint8_t> picks;
  size_t pick_count = 0;
  bool nibbles = false;
  bool picks_whole = false;  // a pass recorded every key
  bool recording = false;
  bool replaying = false;
  size_t next_pick = 0;
  size_t current = 0;  // the reader of the key last given, while replaying
  size_t from = 0;     // the run of the key last given (runs on disk)
  // Picks parked in the file (from parked_at), picks then holding the
  // bytes from window_first on.
  int64_t parked_at = -1;
  size_t window_first = 0;

  explicit sorted_source(ndx_bulk& b) : bulk(b), record(b.key_len_ + RECNO_SIZE) {
    if (bulk.runs_.empty()) {
      if (!sort_run(bulk.keys_, bulk.run_count_, bulk.key_len_, bulk.numeric_, order))
        throw std::bad_alloc();
      return;
    }
    size_t per_buffer = std::max<size_t>(1, IO_CHUNK / record);
    readers.resize(bulk.runs_.size());
    for (reader& r : readers) r.buffer.resize(per_buffer * record);
    heap.reserve(readers.size());
  }

  const uint8_t* head(size_t i) const { return readers[i].buffer.data() + readers[i].at; }

  bool less(size_t a, size_t b) const {
    if (readers[a].prefix != readers[b].prefix) return readers[a].prefix < readers[b].prefix;
    if (readers[a].prefix2 != readers[b].prefix2) return readers[a].prefix2 < readers[b].prefix2;
    int c = compare_rest(head(a), head(b), bulk.numeric_, bulk.key_len_);
    if (c != 0) return c < 0;
    return get_u32(head(a) + bulk.key_len_) < get_u32(head(b) + bulk.key_len_);
  }

  // Makes reader i's next record its head; false when the run is done.
  bool advance(size_t i) {
    reader& r = readers[i];
    r.at += record;
    if (r.at >= r.end) {
      if (r.left == 0) return false;
      uint32_t n = uint32_t(std::min<size_t>(r.left, r.buffer.size() / record));
      size_t bytes = size_t(n) * record;
      if (plat_seek(bulk.fd_, r.offset) != 0) raise_os_error_plain();
      long got = plat_read(bulk.fd_, r.buffer.data(), bytes);
      if (got < 0) raise_os_error_plain();
      if (size_t(got) != bytes) raise_code(ERR_EOF);
      r.offset += int64_t(bytes);
      r.left -= n;
      r.at = 0;
      r.end = bytes;
    }
    if (replaying) return true;  // nothing is compared
    r.prefix = order_prefix(head(i), bulk.numeric_, bulk.key_len_);
    r.prefix2 = order_prefix(head(i), bulk.numeric_, bulk.key_len_, 8);
    return true;
  }

  void sift_down(size_t k) {
    for (;;) {
      size_t l = 2 * k + 1, m = k;
      if (l < heap.size() && less(heap[l], heap[m])) m = l;
      if (l + 1 < heap.size() && less(heap[l + 1], heap[m])) m = l + 1;
      if (m == k) return;
      std::swap(heap[k], heap[m]);
      k = m;
    }
  }

  // Moves the picks of a whole pass into the file at `at`, so that their
  // memory is free until a later pass reads them back, a chunk at a time.
  // Raises on a failed write.
  void park_picks(int64_t at) {
    if (!picks_whole || parked_at >= 0) return;
    size_t bytes = pick_bytes();
    for (size_t done = 0; done < bytes;) {
      size_t n = std::min(IO_CHUNK, bytes - done);
      file_seek(bulk.fd_, at + int64_t(done));
      write_exact(bulk.fd_, picks.data() + done, uint16_t(n));
      done += n;
    }
    std::vector<uint8_t>().swap(picks);
    parked_at = at;
  }
  size_t pick_bytes() const { return nibbles ? (pick_count + 1) / 2 : pick_count; }
  // The byte of picks that holds pick k, read back when parked.
  uint8_t pick_byte(size_t k) {
    size_t b = nibbles ? k / 2 : k;
    if (parked_at >= 0 && (b < window_first || b >= window_first + picks.size())) {
      size_t n = std::min(IO_CHUNK, pick_bytes() - b);
      picks.resize(n);
      file_seek(bulk.fd_, parked_at + int64_t(b));
      read_exact(bulk.fd_, picks.data(), uint16_t(n));
      window_first = b;
    }
    return picks[b - window_first];
  }

  void restart() {
    next_in_order = 0;
    if (readers.empty()) return;
    replaying = picks_whole;
    recording = false;
    next_pick = 0;
    if (parked_at >= 0) {
      picks.clear();
      window_first = 0;
    }
    if (!replaying && readers.size() <= 256) {
      try {
        nibbles = readers.size() <= 16;
        picks.clear();
        pick_count = 0;
        picks.reserve(nibbles ? (size_t(bulk.total_) + 1) / 2 : bulk.total_);
        recording = true;
      } catch (const std::bad_alloc&) {
        std::vector<uint8_t>().swap(picks);  // the pass goes on without
      }
    }
    heap.clear();
    for (size_t i = 0; i < readers.size(); ++i) {
      reader& r = readers[i];
      r.offset = bulk.runs_[i].offset;
      r.left = bulk.runs_[i].count;
      r.at = 0;  // nothing buffered: the advance reads
      r.end = 0;
      if (advance(i)) heap.push_back(i);
    }
    for (size_t k = heap.size(); k-- > 0;) sift_down(k);
    started = false;
  }

  bool started = false;
  // The next key and its record number; false after the last.
  bool next(const uint8_t** key, uint32_t* recno) {
    if (readers.empty()) {
      if (next_in_order == order.size()) return false;
      uint32_t at = order[next_in_order++];
      *key = bulk.keys_.data() + size_t(at) * bulk.key_len_;
      *recno = bulk.total_ - bulk.run_count_ + at + 1;
      return true;
    }
    if (replaying) {
      if (started) advance(current);
      started = true;
      if (next_pick == pick_count) return false;
      unsigned packed = pick_byte(next_pick);
      current = size_t(!nibbles ? packed : (next_pick & 1) ? packed >> 4 : packed & 15u);
      ++next_pick;
      from = current;
      *key = head(current);
      *recno = get_u32(*key + bulk.key_len_);
      return true;
    }
    if (started) {
      // The previous head is used up only now, so its bytes stayed valid.
      if (!advance(heap[0])) {
        heap[0] = heap.back();
        heap.pop_back();
      }
      if (!heap.empty()) sift_down(0);
    }
    started = true;
    if (heap.empty()) {
      if (recording) picks_whole = true;
      return false;
    }
    if (recording) {
      if (!nibbles)
        picks.push_back(uint8_t(heap[0]));
      else if (pick_count % 2 == 0)
        picks.push_back(uint8_t(heap[0]));
      else
        picks.back() = uint8_t(picks.back() | heap[0] << 4);
      ++pick_count;
    }
    from = heap[0];
    *key = head(heap[0]);
    *recno = get_u32(*key + bulk.key_len_);
    return true;
  }
};

namespace {

// Words appended to the file of runs past its runs, and read back at any
// place: the subtrees that the replay writes out. A failed transfer raises
// the host's error, as the index file's own do.
class spill_file {
 public:
  spill_file(int fd, int64_t base) : fd_(fd), base_(base) {
    out_.reserve(CHUNK_WORDS);
    in_.reserve(CHUNK_WORDS);
  }
  // The place, in words, of the next word put.
  uint64_t size() const { return written_ + out_.size(); }
  void put(uint32_t w) {
    out_.push_back(w);
    if (out_.size() == CHUNK_WORDS) flush();
  }
  void flush() {
    if (out_.empty()) return;
    file_seek(fd_, base_ + int64_t(written_) * 4);
    write_exact(fd_, out_.data(), uint16_t(out_.size() * 4));
    written_ += out_.size();
    out_.clear();
  }
  // The n words at place `at`, valid until the next call. REQUIRES: they
  // were flushed; n is at most a record's length.
  const uint32_t* get(uint64_t at, size_t n) {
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

 private:
  static constexpr size_t CHUNK_WORDS = IO_CHUNK / 4;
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
//                  kpp ranks (NONE: a slot never written)
//   a subtree written out before: JUMP, its place (low, high word).
constexpr uint32_t TAG_LEAF = 1, TAG_INNER = 2, TAG_JUMP = 3;

// A growing array in chunks of 2^SHIFT items: it never moves its items nor
// holds two copies while it grows, as a vector does.
template <typename T, unsigned SHIFT = 16>
class chunked {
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

// The replay of the build's insertions and splits on ranks.
//   leaves: block and the record whose insertion last split the leaf (0:
//   never split); the key count is kept at the leaf's end (leaf_ends);
//   inner nodes: kpp + 1 child slots and kpp rank slots (NONE: zero bytes),
//   moved as the build moves the entries' bytes.
//
// A node whose range of ranks is full never changes again: no later key
// lands in it. Given a file, the replay writes out such subtrees there once
// the nodes in memory pass a bound, and takes their memory again, so that
// what it holds is the part of the tree still growing (with keys inserted
// in key order, or in long runs of equal keys, next to nothing). Without a
// file it keeps every node and, per block, its node.
//
// A node's code: a leaf number; INNER | an inner number; SPILLED | the
// number of a subtree written out; in a slot past an inner node's last
// child (a copy left behind by a split), AT_BLOCK | the block itself, so
// that the slot outlives the node it names.
constexpr uint32_t INNER = 1u << 31;
constexpr uint32_t SPILLED = 1u << 30;
constexpr uint32_t AT_BLOCK = 1u << 29;
constexpr uint32_t CODE_VALUE = AT_BLOCK - 1;

class replay {
 public:
  // Nodes in memory up to this size are never written out; past it, a
  // sweep writes out the full subtrees, and the next comes when the nodes
  // left have grown by half.
  static constexpr size_t SWEEP_FROM = size_t(12) << 20;

  // sweep_from: the memory of nodes kept before any is written out.
  replay(uint32_t keys, uint16_t kpp, spill_file* spill, size_t sweep_from = SWEEP_FROM)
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
    take_block(NONE);  // block 0, the header
    root_ = new_leaf();  // block 1, the empty root
  }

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

 private:
  // Inserts a rank whose leaf (of that count) is full.
  [[gnu::noinline]] void split_and_insert(uint32_t rank, uint32_t recno, uint8_t& count) {
    // The descent: in each inner node the first key greater than the rank
    // (equal ones cannot be: ranks are distinct). A child slot holds the
    // child's code, so each level reads one node record.
    uint32_t code = root_;
    int level = 0;
    uint32_t low = NONE;  // the greatest key below the leaf's, if any
    while (code & INNER) {
      const uint32_t* nd = record(code & ~INNER);
      uint32_t keys = nd[KEYS];
      const uint32_t* sep = nd + RANKS;
      // The keys are in order, so the first greater one is at the count of
      // those not greater; counted without branches (about 20% faster than
      // a binary search on the benchmark's keys).
      uint32_t pos = 0;
      for (uint32_t i = 0; i < keys; ++i) pos += sep[i] <= rank ? 1u : 0u;
      if (pos > 0) low = sep[pos - 1];
      path_[level] = {code & ~INNER, pos};
      code = nd[RANKS + kpp_ + pos];
      ++level;
    }
    // The leaf is full: it splits, its lower half going to a new leaf that
    // ends at the separator.
    uint32_t leaf = code;
    uint32_t half = kpp_ / 2u;
    uint32_t first = low == NONE ? 0 : present_.below(low + 1);
    uint32_t separator = present_.select(first + half - 1);
    uint32_t left = new_leaf();
    leaf_split_[leaf] = recno;
    ends_.add(separator);
    ends_.count_at(separator) = uint8_t(half);
    count = uint8_t(kpp_ - half);
    add_separator(level, separator, left);
    ++(rank < separator ? ends_.count_at(separator) : count);
    present_.add(rank);
    if (spill_ && live_bytes() > next_sweep_) sweep_all();
  }

 public:
  uint32_t root() const { return block_of(root_); }
  uint32_t root_code() const { return root_; }
  uint32_t keys() const { return keys_; }
  uint32_t next_free() const { return blocks_; }
  // Without a file only: the node of a block (a leaf number, or INNER | an
  // inner number).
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
  // The code in child slot i of an inner node (NONE in a slot never
  // written).
  uint32_t child(uint32_t inner, uint32_t i) const { return record(inner)[RANKS + kpp_ + i]; }
  // The block number in child slot i of an inner node (0 in a slot never
  // written).
  uint32_t child_block(uint32_t inner, uint32_t i) const { return block_of(child(inner, i)); }
  const uint32_t* ranks(uint32_t inner) const { return record(inner) + RANKS; }
  // The place in the file of a subtree written out (code SPILLED | n).
  uint64_t spilled_at(uint32_t code) const { return spilled_[code & CODE_VALUE].at; }
  uint32_t block_of(uint32_t code) const {
    if (code == NONE) return 0;
    if (code & INNER) return record(code & ~INNER)[BLOCK];
    if (code & SPILLED) return spilled_[code & CODE_VALUE].block;
    if (code & AT_BLOCK) return code & CODE_VALUE;
    return leaf_block_[code];
  }
  // After the last insertion: the tables that only insertions search go, so
  // that the writing of the blocks has their memory.
  void insertions_done() {
    present_ = rank_set(0);
    ends_ = leaf_ends(0);
    std::vector<uint32_t>().swap(free_leaves_);
    std::vector<uint32_t>().swap(free_inners_);
    std::vector<uint32_t>().swap(free_spilled_);
  }

 private:
  // An inner node's record: its key count, its block, then kpp ranks (NONE
  // until written; the keyless last entry has none) and kpp + 1 child codes
  // (NONE until written).
  static constexpr size_t KEYS = 0, BLOCK = 1, RANKS = 2;
  static constexpr unsigned INNER_SHIFT = 12;  // inner records per chunk: 2^12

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

  uint32_t take_block(uint32_t code) {
    if (!spill_) block_node_.push_back(code);
    return blocks_++;
  }
  // Returns the new leaf's number.
  uint32_t new_leaf() {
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
  uint32_t new_inner() {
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
    std::fill(r, r + stride_, NONE);
    r[KEYS] = 0;
    r[BLOCK] = take_block(inner | INNER);
    ++live_inners_;
    return inner;
  }

  // The separator of a split at `level` (key: rank, child: the new left
  // node's code) goes in front of the parent's entry for the old node, or
  // into a new root.
  void add_separator(int level, uint32_t rank, uint32_t left) {
    if (level == 0) {
      uint32_t old_root = root_;
      uint32_t r = new_inner();
      root_ = r | INNER;
      record(r)[KEYS] = 1;
      child_slots(r)[0] = left;
      rank_slots(r)[0] = rank;
      child_slots(r)[1] = old_root;
      return;
    }
    insert_inner(level - 1, rank, left);
  }

  void insert_inner(int level, uint32_t rank, uint32_t child) {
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

  void split_inner(int level) {
    uint32_t half = (uint32_t(kpp_) + 1) / 2;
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
    record(left)[KEYS] = half - 1;
    uint32_t separator = old_rank[half - 1];
    // The rest move to the front; their old copies stay behind, named by
    // block from now on.
    for (uint32_t i = 0; i < keys - half; ++i) {
      old_child[i] = old_child[half + i];
      old_rank[i] = old_rank[half + i];
    }
    old_child[keys - half] = old_child[keys];
    for (uint32_t i = keys - half + 1; i <= keys; ++i) old_child[i] = stale(old_child[i]);
    record(old)[KEYS] = keys - half;
    add_separator(level, separator, left | INNER);
    if (s.position < half)
      s.inner = left;
    else
      s.position -= half;
  }

  // A child slot's code as a copy left behind: its block.
  uint32_t stale(uint32_t code) const { return code == NONE ? NONE : AT_BLOCK | block_of(code); }

  // Writes out the greatest full subtrees below the root.
  void sweep_all() {
    if (root_ & INNER) sweep(root_, 0, keys_ - 1);
    spill_->flush();
    next_sweep_ = std::max(sweep_from_, live_bytes() / 2 * 3);
  }

  // The keys present in the subtree of code, whose range is the ranks
  // first to last. Writes out each full inner child of a node that is not
  // full itself (a full node is left whole to its parent).
  uint32_t sweep(uint32_t code, uint32_t first, uint32_t last) {
    if (code & INNER) {
      uint32_t n = code & ~INNER;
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
        if (count == hi - lo + 1 && (c & INNER)) full |= uint64_t(1) << i;
      }
      if (total != last - first + 1)
        for (uint32_t i = 0; i <= keys; ++i)
          if (full >> i & 1) child_slots(n)[i] = write_out(child_slots(n)[i], child_first(n, i, first), child_last(n, i, last));
      return total;
    }
    if (code & SPILLED) return last - first + 1;
    return ends_.count_at(last);
  }

  // Writes the subtree of code into the file, frees its nodes, and returns
  // its code as a subtree written out.
  uint32_t write_out(uint32_t code, uint32_t first, uint32_t last) {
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
    return SPILLED | k;
  }

  // A full subtree, whose range is the ranks first to last.
  void put_subtree(uint32_t code, uint32_t first, uint32_t last) {
    if (code & INNER) {
      uint32_t n = code & ~INNER;
      uint32_t keys = record(n)[KEYS];
      spill_->put(TAG_INNER);
      spill_->put(record(n)[BLOCK]);
      spill_->put(keys);
      for (size_t i = 0; i < slots_; ++i) spill_->put(block_of(child_slots(n)[i]));
      for (size_t i = 0; i < kpp_; ++i) spill_->put(rank_slots(n)[i]);
      for (uint32_t i = 0; i <= keys; ++i)
        put_subtree(child_slots(n)[i], child_first(n, i, first), child_last(n, i, last));
      free_inners_.push_back(n);
      --live_inners_;
    } else if (code & SPILLED) {
      uint32_t k = code & CODE_VALUE;
      spill_->put(TAG_JUMP);
      spill_->put(uint32_t(spilled_[k].at));
      spill_->put(uint32_t(spilled_[k].at >> 32));
      free_spilled_.push_back(k);
    } else {
      spill_->put(TAG_LEAF);
      spill_->put(leaf_block_[code]);
      spill_->put(last - first + 1);
      spill_->put(leaf_split_[code]);
      free_leaves_.push_back(code);
      --live_leaves_;
    }
  }

  static constexpr uint32_t INNER_MASK = (1u << INNER_SHIFT) - 1;

  rank_set present_;
  leaf_ends ends_;
  spill_file* spill_;
  uint32_t keys_;
  uint16_t kpp_;
  size_t slots_;  // child slots: kpp + 1
  size_t stride_;
  uint32_t root_;       // the root's code
  uint32_t blocks_ = 0;
  std::vector<uint32_t> block_node_;  // without a file: per block, its node's code
  chunked<uint32_t> leaf_split_;
  chunked<uint32_t> leaf_block_;
  std::vector<std::unique_ptr<uint32_t[]>> inner_;  // inner node records, in chunks
  uint32_t inner_count_ = 0;
  std::vector<uint32_t> free_leaves_, free_inners_, free_spilled_;
  std::vector<spilled_tree> spilled_;
  size_t live_leaves_ = 0, live_inners_ = 0;
  size_t sweep_from_;
  size_t next_sweep_;
  step path_[NDX_MAX_DEPTH];
};

void put_u24(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
}
uint32_t get_u24(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; }

// A run's ranks, read back, that are not one per key of the run.
constexpr internal_site RANKS_SHORT = {"ndx_bulk", 601};

// Inserts the keys into the replay in record order, their ranks coming from
// one pass over the sorted runs. A run holds consecutive records, so the
// ranks are first written to the file, after the runs (from `base`), each
// beside its key's place in its run and grouped by run, in a region per run
// (six bytes a key); then each run's region is read back into a table of
// its ranks by place, and its keys are inserted. Memory: a table of the
// largest run, and short buffers, instead of a rank for every key.
template <typename Source, typename Tree>
void insert_from_runs(Source& source, Tree& tree, int fd, int64_t base,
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
    // A buffer per run, a megabyte in all (one transfer each at most).
    const size_t per_run = std::clamp<size_t>((size_t(1) << 20) / PAIR / runs, 1, IO_CHUNK / PAIR);
    std::vector<uint8_t> buffer(runs * per_run * PAIR);
    std::vector<uint32_t> filled(runs, 0);
    auto flush = [&](size_t i) {
      if (filled[i] == 0) return;
      file_seek(fd, at[i]);
      write_exact(fd, buffer.data() + i * per_run * PAIR, uint16_t(filled[i] * PAIR));
      at[i] += int64_t(filled[i]) * int64_t(PAIR);
      filled[i] = 0;
    };
    source.restart();
    const uint8_t* key;
    uint32_t recno;
    for (uint32_t rank = 0; source.next(&key, &recno); ++rank) {
      size_t i = source.from;
      uint8_t* p = buffer.data() + (i * per_run + filled[i]) * PAIR;
      put_u24(p, recno - 1 - first[i]);
      put_u24(p + 3, rank);
      if (++filled[i] == per_run) flush(i);
    }
    for (size_t i = 0; i < runs; ++i) flush(i);
  }
  // The picks wait on disk while the keys are inserted.
  source.park_picks(offset);
  std::vector<uint32_t> rank_at(largest);
  std::vector<uint8_t> in(IO_CHUNK / PAIR * PAIR);
  for (size_t i = 0; i < runs; ++i) {
    if (at[i] != start[i] + int64_t(counts[i]) * int64_t(PAIR)) raise_internal(ERR_INTERNAL, RANKS_SHORT);
    int64_t from = start[i];
    for (uint32_t left = counts[i]; left > 0;) {
      uint32_t n = uint32_t(std::min<size_t>(left, in.size() / PAIR));
      file_seek(fd, from);
      read_exact(fd, in.data(), uint16_t(n * PAIR));
      for (uint32_t k = 0; k < n; ++k) {
        uint32_t place = get_u24(in.data() + k * PAIR);
        if (place >= counts[i]) raise_internal(ERR_INTERNAL, RANKS_SHORT);
        rank_at[place] = get_u24(in.data() + k * PAIR + 3);
      }
      from += int64_t(n) * int64_t(PAIR);
      left -= n;
    }
    for (uint32_t k = 0; k < counts[i]; ++k) tree.insert(rank_at[k], first[i] + k + 1);
  }
}

// Blocks written in runs of consecutive numbers, each run in one transfer.
class block_writer {
 public:
  explicit block_writer(int fd) : fd_(fd), buffer_(MAX_BLOCKS * NDX_BLOCK_SIZE) {}
  uint8_t* next(uint32_t block) {
    if (count_ == MAX_BLOCKS || (count_ > 0 && block != first_ + count_)) flush();
    if (count_ == 0) first_ = block;
    uint8_t* data = buffer_.data() + size_t(count_++) * NDX_BLOCK_SIZE;
    std::memset(data, 0, NDX_BLOCK_SIZE);
    return data;
  }
  void flush() {
    if (count_ == 0) return;
    file_seek(fd_, int64_t(first_) * NDX_BLOCK_SIZE);
    write_exact(fd_, buffer_.data(), uint16_t(count_ * NDX_BLOCK_SIZE));
    count_ = 0;
  }

 private:
  static constexpr uint32_t MAX_BLOCKS = IO_CHUNK / NDX_BLOCK_SIZE;
  int fd_;
  std::vector<uint8_t> buffer_;
  uint32_t first_ = 0, count_ = 0;
};

// The leaves in key order, with their first ranks (once every key is in,
// a leaf holds its whole range): the children of every inner node, left to
// right, from the node of code, whose range is the ranks first to last.
void leaves_in_order(const replay& tree, uint32_t code, uint32_t first, uint32_t last,
                     std::vector<std::pair<uint32_t, uint32_t>>& out) {
  if (!(code & INNER)) {
    out.push_back({tree.block_of(code), first});
    return;
  }
  uint32_t n = code & ~INNER;
  for (uint32_t i = 0; i <= tree.inner_keys(n); ++i)
    leaves_in_order(tree, tree.child(n, i), tree.child_first(n, i, first),
                    tree.child_last(n, i, last), out);
}

// Writes the tree's blocks in key order, the keys coming once, in order,
// from the sorted runs: each leaf as its keys come; each inner node from
// when the walk enters it to when it leaves it, its keys taken as they pass.
// That is enough: every rank an inner node's slots hold (live, or left
// behind by a move) lies in its own range or is the rank just below it,
// since a node's range only shrinks by its own splits, and a split leaves
// behind only entries of the part kept and (with an odd number of keys a
// block) the separator, the last key of the part given away. So the nodes
// open at once are one path, and no separator key is kept beyond it.
template <typename Source>
class key_order_writer {
 public:
  // image: the whole file in memory (blocks go there), or null (blocks go
  // to out, each when done).
  key_order_writer(const replay& tree, spill_file* spill, Source& source, block_writer& out,
                   uint8_t* image, uint16_t key_len, uint16_t group_len, uint16_t kpp,
                   index_handle* index)
      : tree_(tree), spill_(spill), source_(source), out_(out), image_(image),
        key_len_(key_len), g_(group_len), kpp_(kpp), index_(index) {}

  // Walks the tree from its root, writing every block but the header.
  void write() {
    visit(tree_.root_code(), 0, tree_.keys() - 1);
    const uint8_t* key;
    uint32_t recno;
    if (depth_ != 0 || source_.next(&key, &recno)) ndx_corrupt(index_);
  }

 private:
  static constexpr uint32_t MAX_SLOTS = 64;  // more than kpp + 1
  struct open_node {
    uint32_t block;
    uint8_t* data;
    uint32_t wanted_rank[MAX_SLOTS];
    uint8_t wanted_slot[MAX_SLOTS];
    uint32_t wanted = 0, next = 0;
  };

  uint8_t* block_data(uint32_t block) {
    return image_ ? image_ + size_t(block) * NDX_BLOCK_SIZE : out_.next(block);
  }

  // The subtree of code, whose range is the ranks first to last (all
  // present: a leaf holds as many keys).
  void visit(uint32_t code, uint32_t first, uint32_t last) {
    if (code & INNER) {
      uint32_t n = code & ~INNER;
      uint32_t keys = tree_.inner_keys(n);
      uint32_t children[MAX_SLOTS];
      for (uint32_t i = 0; i <= kpp_; ++i) children[i] = tree_.child_block(n, i);
      open(tree_.block_of(code), keys, children, tree_.ranks(n));
      for (uint32_t i = 0; i <= keys; ++i)
        visit(tree_.child(n, i), tree_.child_first(n, i, first), tree_.child_last(n, i, last));
      close();
    } else if (code & SPILLED) {
      uint64_t at = tree_.spilled_at(code);
      visit_file(at);
    } else {
      leaf(tree_.block_of(code), last - first + 1, tree_.leaf_split(code));
    }
  }

  // The subtree written out at `at`; `at` moves past it.
  void visit_file(uint64_t& at) {
    uint32_t tag = spill_->get(at, 1)[0];
    if (tag == TAG_LEAF) {
      const uint32_t* w = spill_->get(at, 4);
      at += 4;
      leaf(w[1], w[2], w[3]);
    } else if (tag == TAG_JUMP) {
      const uint32_t* w = spill_->get(at, 3);
      uint64_t to = w[1] | uint64_t(w[2]) << 32;
      at += 3;
      visit_file(to);
    } else if (tag == TAG_INNER) {
      size_t words = 3 + size_t(kpp_) + 1 + kpp_;
      const uint32_t* w = spill_->get(at, words);
      at += words;
      uint32_t keys = w[2];
      if (keys > kpp_) ndx_corrupt(index_);
      uint32_t ranks[MAX_SLOTS];
      std::memcpy(ranks, w + 3 + kpp_ + 1, size_t(kpp_) * 4);
      open(w[1], keys, w + 3, ranks);
      for (uint32_t i = 0; i <= keys; ++i) visit_file(at);
      close();
    } else {
      ndx_corrupt(index_);
    }
  }

  void open(uint32_t block, uint32_t keys, const uint32_t* children, const uint32_t* ranks) {
    if (depth_ == NDX_MAX_DEPTH) ndx_corrupt(index_);
    open_node& o = open_[depth_];
    o.block = block;
    o.data = image_ ? block_data(block) : buffers_[depth_];
    if (!image_) std::memset(o.data, 0, NDX_BLOCK_SIZE);
    put_u32(o.data + NODE_KEY_COUNT, keys);
    for (uint32_t i = 0; i <= kpp_; ++i)
      put_u32(o.data + ndx_entry_offset(g_, int(i)) + ENTRY_CHILD, children[i]);
    // The slots by rank (a few: an insertion sort).
    o.wanted = o.next = 0;
    for (uint32_t i = 0; i < kpp_; ++i) {
      if (ranks[i] == NONE) continue;
      uint32_t j = o.wanted++;
      for (; j > 0 && o.wanted_rank[j - 1] > ranks[i]; --j) {
        o.wanted_rank[j] = o.wanted_rank[j - 1];
        o.wanted_slot[j] = o.wanted_slot[j - 1];
      }
      o.wanted_rank[j] = ranks[i];
      o.wanted_slot[j] = uint8_t(i);
    }
    // The separator of the node's last split, past its keys when the key
    // that split it went left: the key just given.
    for (; o.next < o.wanted && o.wanted_rank[o.next] + 1 == rank_; ++o.next)
      std::memcpy(o.data + ndx_entry_offset(g_, o.wanted_slot[o.next]) + ENTRY_KEY, last_key_,
                  key_len_);
    if (o.next < o.wanted && o.wanted_rank[o.next] < rank_) ndx_corrupt(index_);
    ++depth_;
    find_need();
  }

  void close() {
    open_node& o = open_[--depth_];
    if (o.next != o.wanted) ndx_corrupt(index_);
    if (!image_) std::memcpy(out_.next(o.block), o.data, NDX_BLOCK_SIZE);
    find_need();
  }

  void find_need() {
    need_ = NONE;
    for (uint32_t d = 0; d < depth_; ++d)
      if (open_[d].next < open_[d].wanted) need_ = std::min(need_, open_[d].wanted_rank[open_[d].next]);
  }

  void leaf(uint32_t block, uint32_t keys, uint32_t split) {
    if (keys > kpp_) ndx_corrupt(index_);
    uint8_t* data = block_data(block);
    put_u32(data + NODE_KEY_COUNT, keys);
    const uint8_t* key;
    uint32_t recno;
    for (uint32_t i = 0; i < keys; ++i, ++rank_) {
      if (!source_.next(&key, &recno)) ndx_corrupt(index_);
      uint8_t* e = data + ndx_entry_offset(g_, int(i));
      put_u32(e + ENTRY_RECNO, recno);
      std::memcpy(e + ENTRY_KEY, key, key_len_);
      if (rank_ == need_) take_key(key);
      last_key_ = key;  // valid until the next key is asked for
    }
    leave_behind(data, keys, split);
  }

  // The key of rank rank_ into every open node's slots that hold it.
  void take_key(const uint8_t* key) {
    for (uint32_t d = 0; d < depth_; ++d) {
      open_node& o = open_[d];
      for (; o.next < o.wanted && o.wanted_rank[o.next] == rank_; ++o.next)
        std::memcpy(o.data + ndx_entry_offset(g_, o.wanted_slot[o.next]) + ENTRY_KEY, key, key_len_);
    }
    find_need();
  }

  // A leaf's entries are in; past its count go the entries there when it
  // was last full: the ones older than the record that split it, from
  // position half on.
  void leave_behind(uint8_t* data, uint32_t keys, uint32_t split) {
    if (!split) return;
    const uint32_t half = kpp_ / 2u;
    int old[NDX_BLOCK_SIZE / ENTRY_KEY];
    int olds = 0;
    for (uint32_t i = 0; i < keys; ++i)
      if (get_u32(data + ndx_entry_offset(g_, int(i)) + ENTRY_RECNO) < split) old[olds++] = int(i);
    if (uint32_t(olds) != kpp_ - half) ndx_corrupt(index_);
    for (uint32_t j = keys; j < kpp_; ++j)
      std::memcpy(data + ndx_entry_offset(g_, int(j)), data + ndx_entry_offset(g_, old[j - half]), g_);
  }

  const replay& tree_;
  spill_file* spill_;
  Source& source_;
  block_writer& out_;
  uint8_t* image_;
  uint16_t key_len_, g_, kpp_;
  index_handle* index_;
  open_node open_[NDX_MAX_DEPTH];
  uint8_t buffers_[NDX_MAX_DEPTH][NDX_BLOCK_SIZE];
  uint32_t depth_ = 0;
  uint32_t rank_ = 0;     // of the next key to come
  uint32_t need_ = NONE;  // the smallest rank an open node still wants
  const uint8_t* last_key_ = nullptr;  // of rank rank_ - 1
};

}  // namespace

bool ndx_bulk::finish() {
  if (runs_.empty()) return true;
  if (!spill()) return false;
  std::vector<uint8_t>().swap(keys_);
  return true;
}

// An index whose keys are partly in runs on disk and partly in memory.
constexpr internal_site UNFINISHED_RUNS = {"ndx_bulk", 573};

void ndx_bulk::write_index() {
  if (total_ == 0) return;
  if (!runs_.empty() && run_count_ != 0) raise_internal(ERR_INTERNAL, UNFINISHED_RUNS);
  ndx_check_geometry(index_);
  const uint16_t g = index_->header.group_len;
  const uint16_t kpp = index_->header.keys_per_page;
  // The keys of the indexes written before, and the sort of this one's runs,
  // were released into the heap: back to the host before the rank and node
  // tables are taken (at ten million keys the two together would pass the
  // memory bound).
  plat_release_free_memory();
  with_memory_raised([&] {
    sorted_source source(*this);
    // Keys on disk: the replay writes out full subtrees into the file of
    // runs, past what insert_from_runs puts there.
    std::optional<spill_file> spill;
    // Past the runs: the ranks (six bytes a key), room for the picks (a
    // byte a key at most), then the subtrees.
    if (!source.readers.empty()) spill.emplace(fd_, file_size_ + int64_t(total_) * 7);
    // As much memory for nodes before the first sweep as the keys of a run
    // had, up to the replay's own bound: small settings reach the sweeps on
    // small tables.
    replay tree(total_, kpp, spill ? &*spill : nullptr, size_t(run_room_) * key_len_);
    if (source.readers.empty()) {
      // Ranks in record order, three bytes each: a bulk build has fewer
      // than 2^24 keys.
      std::vector<uint8_t> rank_of(size_t(total_) * 3);
      const uint8_t* key;
      uint32_t recno;
      source.restart();
      for (uint32_t rank = 0; source.next(&key, &recno); ++rank)
        put_u24(rank_of.data() + size_t(recno - 1) * 3, rank);
      for (uint32_t r = 0; r < total_; ++r) tree.insert(get_u24(rank_of.data() + size_t(r) * 3), r + 1);
    } else {
      std::vector<uint32_t> counts;
      for (const run& r : runs_) counts.push_back(r.count);
      insert_from_runs(source, tree, fd_, file_size_, counts);
    }
    tree.insertions_done();

    block_writer out(index_->fd);
    if (source.readers.empty()) {
      // The keys are in memory: every block in block order, so that the
      // writes are long ones (a third of the time of a write per leaf).
      const uint32_t half = kpp / 2u;
      // A leaf's entries are in; past its count go the entries there when
      // it was last full: the ones older than the record that split it,
      // from position half on.
      auto leave_behind = [&](uint8_t* data, uint32_t leaf, int keys) {
        uint32_t split = tree.leaf_split(leaf);
        if (!split) return;
        int old[NDX_BLOCK_SIZE / ENTRY_KEY];
        int olds = 0;
        for (int i = 0; i < keys; ++i)
          if (get_u32(data + ndx_entry_offset(g, i) + ENTRY_RECNO) < split) old[olds++] = i;
        if (uint32_t(olds) != kpp - half) ndx_corrupt(index_);
        for (uint32_t j = uint32_t(keys); j < kpp; ++j)
          std::memcpy(data + ndx_entry_offset(g, int(j)), data + ndx_entry_offset(g, old[j - half]),
                      g);
      };
      // Per leaf block, its first rank and key count.
      std::vector<uint32_t> first(tree.next_free(), 0);
      std::vector<uint8_t> count(tree.next_free(), 0);
      {
        std::vector<std::pair<uint32_t, uint32_t>> leaves;  // block, first rank
        leaves_in_order(tree, tree.root_code(), 0, total_ - 1, leaves);
        for (size_t i = 0; i < leaves.size(); ++i) {
          uint32_t end = i + 1 < leaves.size() ? leaves[i + 1].second : total_;
          if (end - leaves[i].second > kpp) ndx_corrupt(index_);
          first[leaves[i].first] = leaves[i].second;
          count[leaves[i].first] = uint8_t(end - leaves[i].second);
        }
      }
      auto key_of_rank = [&](uint32_t r) { return keys_.data() + size_t(source.order[r]) * key_len_; };
      for (uint32_t block = 1; block < tree.next_free(); ++block) {
        uint8_t* data = out.next(block);
        uint32_t n = tree.node(block);
        if (n & INNER) {
          n &= ~INNER;
          put_u32(data + NODE_KEY_COUNT, tree.inner_keys(n));
          const uint32_t* ranks = tree.ranks(n);
          for (uint32_t i = 0; i <= kpp; ++i) {
            uint8_t* e = data + ndx_entry_offset(g, int(i));
            put_u32(e + ENTRY_CHILD, tree.child_block(n, i));
            if (i < kpp && ranks[i] != NONE) std::memcpy(e + ENTRY_KEY, key_of_rank(ranks[i]), key_len_);
          }
          continue;
        }
        int keys = count[block];
        put_u32(data + NODE_KEY_COUNT, uint32_t(keys));
        for (int i = 0; i < keys; ++i) {
          uint32_t at = source.order[first[block] + uint32_t(i)];
          uint8_t* e = data + ndx_entry_offset(g, i);
          put_u32(e + ENTRY_RECNO, at + 1);
          std::memcpy(e + ENTRY_KEY, keys_.data() + size_t(at) * key_len_, key_len_);
        }
        leave_behind(data, n, keys);
      }
      out.flush();
    } else {
      // The keys come merged from disk, once, in order, and the blocks are
      // written in key order as they fill. A file small enough is made in
      // memory and written in block order, in long writes, rather than a
      // write per block.
      std::vector<uint8_t> image;
      if (size_t(tree.next_free()) * NDX_BLOCK_SIZE <= image_max_) {
        try {
          image.resize(size_t(tree.next_free()) * NDX_BLOCK_SIZE);
        } catch (const std::bad_alloc&) {
          std::vector<uint8_t>().swap(image);  // a write per block, then
        }
      }
      source.restart();
      key_order_writer<sorted_source> writer(tree, &*spill, source, out,
                                             image.empty() ? nullptr : image.data(), key_len_, g,
                                             kpp, index_);
      writer.write();
      if (!image.empty())
        for (uint32_t block = 1; block < tree.next_free(); ++block)
          std::memcpy(out.next(block), image.data() + size_t(block) * NDX_BLOCK_SIZE,
                      NDX_BLOCK_SIZE);
      out.flush();
    }
    index_->header.root_page = tree.root();
    if (tree.next_free() != index_->header.next_free_page) {
      index_->header.next_free_page = tree.next_free();
      index_->header_dirty = 1;
    }
  });
  std::vector<uint8_t>().swap(keys_);
}
