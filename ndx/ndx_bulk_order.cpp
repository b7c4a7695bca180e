#include "ndx/ndx_bulk_order.h"

#include <algorithm>
#include <new>
#include <thread>

#include "dbcore/platform.h"

namespace {

// An item of the sort in memory: a key's first N eight-byte prefixes and
// its place. Numbers and texts of at most 8 bytes take one, texts of at most
// 16 two (the prefixes decide their order); longer texts take three, since
// names that share their first 16 bytes are common and a tie there would
// otherwise read both keys from wherever they lie in memory.
template <size_t N>
struct sort_item {
  uint64_t prefix[N];
  uint32_t at;  // the key's place in the run, which is record order

  // Leaves the members as they are: the items are all made anew, so the
  // array is not zeroed first.
  sort_item() {}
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

// The most parts a sort works on side by side, and the fewest items that
// are parted.
constexpr size_t MAX_PARTS = 8;
constexpr size_t PARALLEL_FROM = size_t(1) << 12;

// Runs work(0) to work(count - 1), each on a thread of its own but the
// first, which runs here; where a thread cannot be started, its work is
// done here. The work throws nothing.
template <typename Work>
void run_all(Work&& work, size_t count) {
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
}

// The parts of `count` items that the sort works on side by side: their
// bounds, parts + 1 of them (one part when there are few items).
std::vector<size_t> sort_bounds(size_t count) {
  // As many as the processors the process may run on, up to eight: more
  // threads than those would only take turns.
  size_t parts = std::min<size_t>(MAX_PARTS, plat_cpu_count());
  if (count < PARALLEL_FROM) parts = 1;
  std::vector<size_t> bounds;
  for (size_t i = 0; i <= parts; ++i) bounds.push_back(count * i / parts);
  return bounds;
}

// Merges the parts of items, each sorted, from the item at cur[p] of part p
// (of parts) to the one before end[p], into places from `out` on (their
// places in order).
template <typename Item, typename Less>
void merge_parts(const std::vector<Item>& items, size_t parts, size_t* cur, const size_t* end,
                 Less less, uint32_t* out) {
  size_t heap[MAX_PARTS];  // parts with items left, smallest head first
  size_t n = 0;
  auto before = [&](size_t a, size_t b) { return less(items[cur[a]], items[cur[b]]); };
  auto sift_down = [&](size_t k) {
    for (;;) {
      size_t l = 2 * k + 1, m = k;
      if (l < n && before(heap[l], heap[m])) m = l;
      if (l + 1 < n && before(heap[l + 1], heap[m])) m = l + 1;
      if (m == k) return;
      std::swap(heap[k], heap[m]);
      k = m;
    }
  };
  for (size_t p = 0; p < parts; ++p)
    if (cur[p] < end[p]) heap[n++] = p;
  for (size_t k = n; k-- > 0;) sift_down(k);
  while (n > 0) {
    size_t p = heap[0];
    *out++ = items[cur[p]++].at;
    if (cur[p] == end[p]) heap[0] = heap[--n];
    if (n > 0) sift_down(0);
  }
}

// Sorts the items into places (their places in order) with several threads
// when there are many: each sorts a part; then the parts are merged in one
// pass, the order cut into ranges by splitter items (sampled from every
// part), each range merged on a thread of its own. Where a thread cannot be
// started, its work is done here. REQUIRES: places has a slot per item; no
// two items are equal under less.
template <typename Item, typename Less>
void sort_items(std::vector<Item>& items, Less less, std::vector<uint32_t>& places) {
  const std::vector<size_t> bounds = sort_bounds(items.size());
  const size_t parts = bounds.size() - 1;
  auto at = [&](size_t i) { return items.begin() + long(i); };
  if (parts < 2) {
    std::sort(items.begin(), items.end(), less);
    for (size_t i = 0; i < items.size(); ++i) places[i] = items[i].at;
    return;
  }
  run_all([&](size_t i) { std::sort(at(bounds[i]), at(bounds[i + 1]), less); }, parts);
  constexpr size_t SAMPLES = 16;  // a part
  std::vector<Item> samples;
  for (size_t p = 0; p < parts; ++p)
    for (size_t k = 1; k <= SAMPLES; ++k)
      samples.push_back(items[bounds[p] + (bounds[p + 1] - bounds[p]) * k / (SAMPLES + 1)]);
  std::sort(samples.begin(), samples.end(), less);
  // first[r * parts + p]: the first item of part p in range r (r = parts:
  // the part's end). Range r starts at its splitter, the sample at r /
  // parts of the way.
  std::vector<size_t> first((parts + 1) * parts);
  for (size_t p = 0; p < parts; ++p) {
    first[p] = bounds[p];
    first[parts * parts + p] = bounds[p + 1];
  }
  for (size_t r = 1; r < parts; ++r) {
    const Item& splitter = samples[r * samples.size() / parts];
    for (size_t p = 0; p < parts; ++p)
      first[r * parts + p] =
          size_t(std::lower_bound(at(bounds[p]), at(bounds[p + 1]), splitter, less) - at(0));
  }
  run_all(
      [&](size_t r) {
        size_t cur[MAX_PARTS], end[MAX_PARTS], out = 0;
        for (size_t p = 0; p < parts; ++p) {
          cur[p] = first[r * parts + p];
          end[p] = first[(r + 1) * parts + p];
          out += cur[p] - bounds[p];
        }
        merge_parts(items, parts, cur, end, less, places.data() + out);
      },
      parts);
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
    for (size_t p = 0; p < N; ++p)
      it.prefix[p] = bulk_order_prefix(k, numeric, key_len, uint16_t(8 * p));
    it.at = i;
    return it;
  };
  // Made on the sort's threads too: most of the time of making an item
  // is the first touch of its memory.
  const std::vector<size_t> bounds = sort_bounds(count);
  run_all(
      [&](size_t p) {
        for (size_t i = bounds[p]; i < bounds[p + 1]; ++i) items[i] = item_at(uint32_t(i));
      },
      bounds.size() - 1);
  places.resize(count);
  bool counted = false;
  if constexpr (N <= 2) counted = count > 0 && sort_by_few_bytes(items, item_at);
  if (counted) {
    for (uint32_t i = 0; i < count; ++i) places[i] = items[i].at;
    return;
  }
  constexpr uint16_t decided = uint16_t(8 * N);  // bytes the prefixes hold
  sort_items(
      items,
      [base, key_len, numeric](const sort_item<N>& a, const sort_item<N>& b) {
        for (size_t p = 0; p < N; ++p)
          if (a.prefix[p] != b.prefix[p]) return a.prefix[p] < b.prefix[p];
        int c = bulk_compare_rest(base + size_t(a.at) * key_len, base + size_t(b.at) * key_len,
                                  numeric, key_len, decided);
        return c != 0 ? c < 0 : a.at < b.at;
      },
      places);
}

}  // namespace

void bulk_in_parts(size_t count, const std::function<void(size_t, size_t)>& work) {
  if (count < PARALLEL_FROM) {
    work(0, count);
    return;
  }
  const std::vector<size_t> bounds = sort_bounds(count);
  run_all([&](size_t p) { work(bounds[p], bounds[p + 1]); }, bounds.size() - 1);
}

bool bulk_sort_run(const std::vector<uint8_t>& keys, uint32_t count, uint16_t key_len,
                   bool numeric, std::vector<uint32_t>& places) {
  try {
    if (numeric || key_len <= 8)
      sort_places<1>(keys, count, key_len, numeric, places);
    else if (key_len <= BULK_PREFIX_BYTES)
      sort_places<2>(keys, count, key_len, numeric, places);
    else
      sort_places<3>(keys, count, key_len, numeric, places);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}
