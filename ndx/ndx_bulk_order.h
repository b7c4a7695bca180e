// Key order for the bulk build, and the sort of one run of keys in memory.
//
// The order is the one the build's descent sees (ndx_compare_after):
// numbers as doubles (-0 equal to 0; no NaN gets here), texts as unsigned
// bytes; equal keys in record order. A key is read as eight-byte prefixes,
// unsigned numbers that compare as the keys do, so that the sort and the
// merge of runs compare integers rather than bytes.
#ifndef NDX_NDX_BULK_ORDER_H
#define NDX_NDX_BULK_ORDER_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "dbcore/bytes.h"

// The key's bytes from `from` on, eight of them as one number (a text's
// first eight bytes, its next eight a second one, and so on; a number's
// bits made unsigned-ordered, all in the first): two keys compare as these
// numbers in turn. Past the key's end, 0.
inline uint64_t bulk_order_prefix(const uint8_t* key, bool numeric, uint16_t key_len,
                                  uint16_t from = 0) {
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

// The bytes a merge of runs keeps of each head, in two prefixes.
constexpr uint16_t BULK_PREFIX_BYTES = 16;

// The bytes of two texts from `from` on, compared as memcmp compares them
// (eight at a time as big-endian numbers); 0 for numbers, which their
// first prefix decides.
inline int bulk_compare_rest(const uint8_t* a, const uint8_t* b, bool numeric, uint16_t key_len,
                             uint16_t from = BULK_PREFIX_BYTES) {
  if (numeric) return 0;
  for (; from < key_len; from = uint16_t(from + 8)) {
    uint64_t x = bulk_order_prefix(a, false, key_len, from);
    uint64_t y = bulk_order_prefix(b, false, key_len, from);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Runs work(lo, hi) over parts of 0 to count - 1 that together cover it
// once, side by side on up to eight threads, no more than the processors
// the process may run on (one part when count is small); where a thread
// cannot be started its part runs on the caller's. work throws nothing.
void bulk_in_parts(size_t count, const std::function<void(size_t, size_t)>& work);

// Sorts the first `count` keys of `keys` (key_len bytes each, in record
// order): places receives their places, 0 to count - 1, in the order of
// (key, place). Many keys are sorted on up to eight threads, no more than
// the processors the process may run on (where a thread cannot be started
// its part is sorted on the caller's); keys whose prefixes differ in at most
// two bytes by a counting sort. False when there is no memory for it
// (places is then unspecified).
bool bulk_sort_run(const std::vector<uint8_t>& keys, uint32_t count, uint16_t key_len,
                   bool numeric, std::vector<uint32_t>& places);

#endif  // NDX_NDX_BULK_ORDER_H
