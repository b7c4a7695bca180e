// The sort of one run of the bulk build: every path (the counting sort on
// a few bytes, the comparison sort on one thread and on several) gives the
// order of (key, record) that the index engine's comparison gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dbcore/bytes.h"
#include "ndx/ndx_bulk_order.h"

namespace {

struct order_case {
  const char* name;
  bool numeric;
  uint16_t key_len;
  uint32_t count;
  // The key of record i (key_len bytes).
  std::function<std::string(uint32_t, std::mt19937&)> key;
};

std::string number(double d) {
  std::string k(8, '\0');
  std::memcpy(k.data(), &d, 8);  // as the key bytes of a number are made
  return k;
}

// Text of key_len bytes, all 'a' but the bytes at the given places.
std::string text(uint16_t key_len, std::initializer_list<std::pair<size_t, uint8_t>> bytes_at) {
  std::string k(key_len, 'a');
  for (auto [at, b] : bytes_at) k[at] = char(b);
  return k;
}

// The order the index engine's comparison gives: numbers as doubles, texts
// as unsigned bytes, equal keys by record.
std::vector<uint32_t> expected_order(const std::vector<std::string>& keys, bool numeric) {
  std::vector<uint32_t> places(keys.size());
  for (uint32_t i = 0; i < places.size(); ++i) places[i] = i;
  std::stable_sort(places.begin(), places.end(), [&](uint32_t a, uint32_t b) {
    if (numeric) {
      return get_f64(reinterpret_cast<const uint8_t*>(keys[a].data())) <
             get_f64(reinterpret_cast<const uint8_t*>(keys[b].data()));
    }
    return std::memcmp(keys[a].data(), keys[b].data(), keys[a].size()) < 0;
  });
  return places;
}

}  // namespace

TEST(BulkOrder, EveryPathOfTheSortGivesTheKeyOrder) {
  const order_case cases[] = {
      // One byte apart (a one-letter key): the counting sort, one pass.
      {"one byte", false, 4, 3000,
       [](uint32_t, std::mt19937& rng) { return text(4, {{0, uint8_t('A' + rng() % 26)}}); }},
      // Two bytes apart, in the two prefixes: the counting sort, two passes,
      // the less significant byte first.
      {"two bytes", false, 12, 3000,
       [](uint32_t, std::mt19937& rng) {
         return text(12, {{0, uint8_t(rng() % 4 * 60)}, {11, uint8_t(rng() % 200 + 30)}});
       }},
      // Numbers whose bits differ in two bytes, with -0 equal to 0.
      {"few numbers", true, 8, 3000,
       [](uint32_t, std::mt19937& rng) {
         const double values[] = {1, 2, 3, 4, 0, -0.0, 0.5};
         return number(values[rng() % 7]);
       }},
      // Three bytes apart: the comparison sort, on one thread.
      {"three bytes", false, 10, 3000,
       [](uint32_t, std::mt19937& rng) {
         auto b = [&] { return uint8_t(rng() % 3); };
         return text(10, {{1, b()}, {5, b()}, {9, b()}});
       }},
      // Many keys of every kind: the comparison sort on several threads,
      // long texts tied in their first 24 bytes.
      {"long texts", false, 40, 20000,
       [](uint32_t, std::mt19937& rng) {
         std::string k(40, 'x');
         for (size_t i = 24; i < 40; ++i) k[i] = char(rng() % 3 + 0xFE);
         return k;
       }},
      {"numbers", true, 8, 20000,
       [](uint32_t, std::mt19937& rng) { return number(double(int(rng() % 2001) - 1000) / 8); }},
      {"short texts", false, 16, 20000,
       [](uint32_t, std::mt19937& rng) {
         std::string k(16, '\0');
         for (char& c : k) c = char(rng() % 256);
         return k;
       }},
      // All alike: record order (on several threads too, where only the
      // record orders the parts' splitters).
      {"all alike", false, 6, 500, [](uint32_t, std::mt19937&) { return std::string(6, 'z'); }},
      {"many alike", false, 20, 20000,
       [](uint32_t, std::mt19937&) { return std::string(20, 'z'); }},
      {"one key", true, 8, 1, [](uint32_t, std::mt19937&) { return number(-3); }},
      {"none", false, 8, 0, [](uint32_t, std::mt19937&) { return std::string(8, 'a'); }},
  };
  for (const order_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    std::vector<std::string> keys;
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < c.count; ++i) {
      keys.push_back(c.key(i, rng));
      ASSERT_EQ(keys.back().size(), c.key_len);
      bytes.insert(bytes.end(), keys.back().begin(), keys.back().end());
    }
    // Keys past count are not sorted.
    bytes.insert(bytes.end(), c.key_len, '\0');
    std::vector<uint32_t> places;
    ASSERT_TRUE(bulk_sort_run(bytes, c.count, c.key_len, c.numeric, places));
    EXPECT_EQ(places, expected_order(keys, c.numeric));
  }
}
