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
  constexpr size_t PARALLEL_FROM = size_t(1) << 12;
  // As many as the processors the process may run on, up to eight: more
  // threads than those would only take turns.
  size_t parts = std::min<size_t>(8, plat_cpu_count());
  if (count < PARALLEL_FROM) parts = 1;
  std::vector<size_t> bounds;
  for (size_t i = 0; i <= parts; ++i) bounds.push_back(count * i / parts);
  return bounds;
}

// Sorts with several threads when there are many items: each sorts a
// part, then the parts are merged in pairs. Where a thread cannot be
// started, its part is sorted here.
template <typename Item, typename Less>
void sort_items(std::vector<Item>& items, Less less) {
  const std::vector<size_t> bounds = sort_bounds(items.size());
  const size_t parts = bounds.size() - 1;
  if (parts < 2) {
    std::sort(items.begin(), items.end(), less);
    return;
  }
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
  bool counted = false;
  if constexpr (N <= 2) counted = count > 0 && sort_by_few_bytes(items, item_at);
  if (!counted) {
    constexpr uint16_t decided = uint16_t(8 * N);  // bytes the prefixes hold
    sort_items(items, [base, key_len, numeric](const sort_item<N>& a, const sort_item<N>& b) {
      for (size_t p = 0; p < N; ++p)
        if (a.prefix[p] != b.prefix[p]) return a.prefix[p] < b.prefix[p];
      int c = bulk_compare_rest(base + size_t(a.at) * key_len, base + size_t(b.at) * key_len,
                                numeric, key_len, decided);
      return c != 0 ? c < 0 : a.at < b.at;
    });
  }
  places.resize(count);
  for (uint32_t i = 0; i < count; ++i) places[i] = items[i].at;
}

}  // namespace

void bulk_in_parts(size_t count, const std::function<void(size_t, size_t)>& work) {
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
