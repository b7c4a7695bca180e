// The rank structures of the bulk build's replay (ndx_bulk_replay.h).
//
// The replay works on ranks: a key's place in the order of (key, record
// number) of all the index's keys, 0 to n - 1. These two structures answer
// its questions without a descent of the tree: which ranks are in already,
// and which leaf a rank falls into.
#ifndef NDX_NDX_BULK_RANKS_H
#define NDX_NDX_BULK_RANKS_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

// No rank: a slot never written, or no leaf end past a rank.
constexpr uint32_t BULK_NONE = UINT32_MAX;

// Present ranks during the replay: a bit per rank, and counts per 64 ranks
// in a Fenwick tree, for the number of ranks below a rank and the k-th rank.
class bulk_rank_set {
 public:
  explicit bulk_rank_set(uint32_t ranks)
      : words_((size_t(ranks) + 63) / 64), bits_(words_, 0), tree_(words_ + 1, 0) {
    top_ = 1;
    while (top_ * 2 <= words_) top_ *= 2;
  }
  void add(uint32_t r) {
    size_t w = r >> 6;
    bits_[w] |= uint64_t(1) << (r & 63);
    for (size_t i = w + 1; i <= words_; i += i & (~i + 1)) ++tree_[i];
  }
  // Fetches into the cache what add(r) will touch first.
  void prefetch(uint32_t r) const {
    __builtin_prefetch(&bits_[r >> 6], 1);
    __builtin_prefetch(&tree_[(r >> 6) + 1], 1);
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
class bulk_leaf_ends {
 public:
  explicit bulk_leaf_ends(uint32_t ranks)
      : bits_((size_t(ranks) + 63) / 64 + 1, 0),
        words_((bits_.size() + 63) / 64 + 1, 0),
        groups_((words_.size() + 63) / 64 + 1, 0),
        count_(ranks, 0),
        last_(ranks == 0 ? 0 : ranks - 1) {}

  // The end of the leaf whose range holds rank r (r not an end itself).
  uint32_t end_of(uint32_t r) const {
    uint32_t end = next_end(r);
    return end == BULK_NONE ? last_ : end;
  }
  // The key count of the leaf that ends at `end`.
  uint8_t& count_at(uint32_t end) { return count_[end]; }
  // Fetches into the cache the bits that end_of(r) reads first.
  void prefetch_bits(uint32_t r) const { __builtin_prefetch(&bits_[(size_t(r) + 1) >> 6]); }
  // Fetches into the cache the key count of the leaf that ends at `end`.
  void prefetch_count(uint32_t end) const { __builtin_prefetch(&count_[end], 1); }

  void add(uint32_t end) {
    size_t w = end >> 6;
    bits_[w] |= uint64_t(1) << (end & 63);
    words_[w >> 6] |= uint64_t(1) << (w & 63);
    groups_[w >> 12] |= uint64_t(1) << ((w >> 6) & 63);
  }

 private:
  static uint64_t from_bit(size_t at) { return ~uint64_t(0) << (at & 63); }

  // The smallest end greater than r, or BULK_NONE.
  uint32_t next_end(uint32_t r) const {
    size_t at = size_t(r) + 1;
    size_t w = at >> 6;
    if (w >= bits_.size()) return BULK_NONE;
    if (uint64_t b = bits_[w] & from_bit(at)) return uint32_t(w * 64 + size_t(std::countr_zero(b)));
    size_t word = next_word(w + 1);
    if (word == BULK_NONE) return BULK_NONE;
    return uint32_t(word * 64 + size_t(std::countr_zero(bits_[word])));
  }

  // The first word of bits_ at or after from that holds an end, or BULK_NONE.
  size_t next_word(size_t from) const {
    size_t i = from >> 6;
    if (i >= words_.size()) return BULK_NONE;
    if (uint64_t m = words_[i] & from_bit(from)) return i * 64 + size_t(std::countr_zero(m));
    size_t j = i + 1;  // the first word of words_ still to look at
    size_t g = j >> 6;
    if (g >= groups_.size()) return BULK_NONE;
    uint64_t m = groups_[g] & from_bit(j);
    while (!m) {
      if (++g >= groups_.size()) return BULK_NONE;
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

// A rank in three bytes, least significant first: a bulk build has fewer
// than 2^24 keys.
inline void bulk_put_u24(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
}
inline uint32_t bulk_get_u24(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
}

#endif  // NDX_NDX_BULK_RANKS_H
