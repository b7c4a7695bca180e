#include "dbcore/memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "dbcore/error.h"
#include "dbcore/internal_sites.h"

namespace {

// The tag word sits in a header of 8 bytes, so the caller's bytes keep the
// alignment of a double. The requested size is kept beside it so the byte
// totals subtract exactly what they added.
struct block_header {
  uint32_t size;   // bytes accounted: caller's size plus the header
  int16_t placed;  // 1: the memory is the caller's (tagged_place), not the heap's
  int16_t tag;     // the live block's tag, -1 once released
};
static_assert(sizeof(block_header) == TAG_WORD_BYTES);

// The books below (the usage table, the live set, the countdown) are shared
// by every thread that allocates: each step that reads or changes them holds
// the books' lock, so engines on several threads may allocate at once. Its
// hold is a few stores long, so a spin lock serves: a key that reads two
// character fields of different lengths allocates and frees twice a record,
// and a mutex there took 7% of mkindex's instructions (callgrind, 200,000
// records, UPPER(NAME)+CODE: 63.6 M of 909.9 M in its lock and unlock), this
// lock and the countdown's lock-free test 0.8% (6.4 M).
class books_lock {
 public:
  books_lock() {
    while (held.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  ~books_lock() { held.clear(std::memory_order_release); }
  books_lock(const books_lock&) = delete;
  books_lock& operator=(const books_lock&) = delete;

 private:
  static std::atomic_flag held;
};
std::atomic_flag books_lock::held = ATOMIC_FLAG_INIT;

mem_usage usage_table[MEM_TAG_COUNT];

// The live blocks. A released block's memory belongs to the heap again, so its
// tag word may not be read; membership here is what makes a second release
// (or a stray address) detectable without touching freed memory. An open
// addressed table (linear probing, at most half full, entries moved back on
// removal), so that keeping it costs no allocation per block.
class live_set {
 public:
  // False when the table cannot grow (no memory).
  bool insert(void* block) {
    if ((count_ + 1) * 2 > capacity() && !grow()) return false;
    size_t i = home(block);
    while (slots_[i]) i = (i + 1) & mask_;
    slots_[i] = block;
    ++count_;
    return true;
  }
  // The slot that holds block, or NOT_FOUND.
  static constexpr size_t NOT_FOUND = ~size_t(0);
  size_t find(const void* block) const {
    if (!slots_) return NOT_FOUND;
    for (size_t i = home(block); slots_[i]; i = (i + 1) & mask_)
      if (slots_[i] == block) return i;
    return NOT_FOUND;
  }
  // Empties slot i (found by find); the entries after it that may not stay
  // past the hole move into it.
  void erase_at(size_t i) {
    for (size_t j = i;;) {
      j = (j + 1) & mask_;
      if (!slots_[j]) break;
      size_t k = home(slots_[j]);
      bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = nullptr;
    --count_;
  }

 private:
  size_t capacity() const { return slots_ ? mask_ + 1 : 0; }
  size_t home(const void* block) const {
    uint64_t h = uint64_t(reinterpret_cast<uintptr_t>(block)) * 0x9E3779B97F4A7C15ull;
    return size_t(h >> shift_) & mask_;
  }
  bool grow() {
    size_t capacity = slots_ ? (mask_ + 1) * 2 : 64;
    auto** slots = static_cast<void**>(std::calloc(capacity, sizeof(void*)));
    if (!slots) return false;
    void** old = slots_;
    size_t old_capacity = this->capacity();
    slots_ = slots;
    mask_ = capacity - 1;
    shift_ = 64 - unsigned(__builtin_ctzll(capacity));
    for (size_t i = 0; i < old_capacity; ++i) {
      if (!old[i]) continue;
      size_t j = home(old[i]);
      while (slots_[j]) j = (j + 1) & mask_;
      slots_[j] = old[i];
    }
    std::free(old);
    return true;
  }

  void** slots_ = nullptr;
  size_t mask_ = 0;
  unsigned shift_ = 64;
  size_t count_ = 0;
};

live_set live_blocks;
// -1: off. Atomic, so that the test of an allocation for a countdown that is
// off (every allocation outside the fault tests) takes no lock.
std::atomic<long> fail_countdown{-1};
fault_mode fail_mode = fault_mode::persistent;
bool fault_fired = false;

block_header* header_of(void* block) { return static_cast<block_header*>(block) - 1; }

// Counts and registers a block whose header is at h; frees nothing on failure.
void* take_block(block_header* h, uint32_t size, int16_t placed, mem_tag tag) {
  h->size = uint32_t(sizeof(block_header) + size);
  h->placed = placed;
  h->tag = tag;
  books_lock hold;
  if (!live_blocks.insert(h + 1)) return nullptr;
  if (tag >= 0 && tag < MEM_TAG_COUNT) {
    usage_table[tag].blocks++;
    usage_table[tag].bytes += h->size;
  }
  return h + 1;
}

// True when the countdown makes this allocation fail.
bool countdown_fires() {
  if (fail_countdown.load(std::memory_order_relaxed) < 0) return false;
  books_lock hold;
  long left = fail_countdown.load(std::memory_order_relaxed);
  if (left < 0) return false;
  if (left > 0) {
    fail_countdown.store(left - 1, std::memory_order_relaxed);
    return false;
  }
  fault_fired = true;
  if (fail_mode == fault_mode::one_shot) fail_countdown.store(-1, std::memory_order_relaxed);
  return true;
}

void count_down() {
  if (countdown_fires()) raise_code(ERR_NO_MEMORY);
}

}  // namespace

void* tagged_try_alloc(uint32_t size, mem_tag tag) {
  if (countdown_fires()) return nullptr;
  auto* h = static_cast<block_header*>(std::malloc(sizeof(block_header) + size));
  if (!h) return nullptr;
  void* block = take_block(h, size, 0, tag);
  if (!block) std::free(h);
  return block;
}

void* tagged_alloc(uint32_t size, mem_tag tag) {
  void* block = tagged_try_alloc(size, tag);
  if (!block) raise_code(ERR_NO_MEMORY);
  return block;
}

void* tagged_place(void* place, uint32_t size, mem_tag tag) {
  count_down();
  void* block = take_block(static_cast<block_header*>(place), size, 1, tag);
  if (!block) raise_code(ERR_NO_MEMORY);
  return block;
}

void* tagged_calloc(uint16_t count, uint16_t size, mem_tag tag) {
  uint16_t product = uint16_t(count * size);
  if (count != 0 && product / count != size) raise_code(ERR_NO_MEMORY);
  void* block = tagged_alloc(product, tag);
  std::memset(block, 0, product);
  return block;
}

char* tagged_string(std::string_view text, mem_tag tag) {
  auto* copy = static_cast<char*>(tagged_alloc(uint32_t(text.size() + 1), tag));
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = 0;
  return copy;
}

uint32_t xfree(void* block) {
  books_lock hold;
  size_t slot = live_blocks.find(block);
  if (slot == live_set::NOT_FOUND) raise_internal(ERR_INTERNAL, internal_check::XFREE_NOT_LIVE);
  block_header* h = header_of(block);
  if (h->tag < 0) raise_internal(ERR_INTERNAL, internal_check::XFREE_NOT_LIVE);
  live_blocks.erase_at(slot);
  mem_tag tag = h->tag;
  uint32_t size = h->size;
  h->tag = -1;
  if (!h->placed) std::free(h);
  if (tag < MEM_TAG_COUNT) {
    usage_table[tag].blocks--;
    usage_table[tag].bytes -= size;
  }
  return size;
}

mem_usage memory_usage(mem_tag tag) {
  if (tag < 0 || tag >= MEM_TAG_COUNT) return {0, 0};
  books_lock hold;
  return usage_table[tag];
}

uint32_t memory_live_blocks() {
  uint32_t n = 0;
  books_lock hold;
  for (const auto& u : usage_table) n += u.blocks;
  return n;
}

void mem_fail_after(long n, fault_mode mode) {
  books_lock hold;
  fail_countdown.store(n < 0 ? -1 : n, std::memory_order_relaxed);
  fail_mode = mode;
  fault_fired = false;
}

bool mem_fault_fired() {
  books_lock hold;
  return fault_fired;
}

bool mem_countdown_fires() { return countdown_fires(); }
