// Tagged memory.
//
// Every library block carries its mem_tag in a tag word in front of the
// caller's bytes and is counted per tag in the usage table (live blocks and
// bytes). The tag word holds the tag while the block is live and -1 once it is
// released, so xfree refuses a block that is not live (0x1000, "xfree", 59)
// and leaves it as it was. Nothing is released implicitly: a block goes back
// through xfree, called by its owner (the release of a handle, or a
// tagged_block at the end of its scope).
//
// Test support: mem_fail_after(n) lets the next n allocations succeed and
// makes every one after them fail with 0x1008, until the countdown is turned
// off (n < 0); in one-shot mode only the one after them fails.
#ifndef DBCORE_MEMORY_H
#define DBCORE_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dbcore/fault_mode.h"

using mem_tag = int16_t;

constexpr int MEM_TAG_COUNT = 25;  // tags 0 to 24

// The tags used in this system.
constexpr mem_tag TAG_FIELD_TEXT = 0;    // text of the last character field read
constexpr mem_tag TAG_HANDLE = 2;        // handles, header buffers, saved old keys
constexpr mem_tag TAG_SEPARATOR = 3;     // separator entry built during a split
constexpr mem_tag TAG_STRING_SPACE = 8;  // the expression string space
constexpr mem_tag TAG_LEX_CACHE = 9;     // what a key's lexer learned from its text
constexpr mem_tag TAG_POOL = 21;         // page pools, clients and pages

struct mem_usage {
  uint32_t blocks;  // live blocks (32-bit: a large page pool has more than 65535)
  uint32_t bytes;   // their sizes, tag word included
};

// size uninitialised bytes. Raises 0x1008 when the heap is exhausted. The size
// is wider than 16 bits so a page of a 65535-byte record plus its fields fits.
void* tagged_alloc(uint32_t size, mem_tag tag);
// The same, but null instead of a raise when there is no memory (the
// countdown counts and fails it as any allocation): for work that goes on
// without the block, such as a write-back that must not fail for want of
// memory.
void* tagged_try_alloc(uint32_t size, mem_tag tag);
// count * size zero bytes; raises 0x1008 when the 16-bit product overflows.
void* tagged_calloc(uint16_t count, uint16_t size, mem_tag tag);
// A block of size bytes in memory the caller provides: place is 8-byte
// aligned with TAG_WORD_BYTES + size bytes of room, and stays the caller's
// to give back after the block is released. Counted, checked and released
// (xfree) as any block, the countdown included.
constexpr size_t TAG_WORD_BYTES = 8;
void* tagged_place(void* place, uint32_t size, mem_tag tag);
// Releases a live block; returns the byte size accounted for it.
// Raises 0x1000 ("Source file xfree, Line 59") for a block that is not live.
uint32_t xfree(void* block);

// A tagged copy of text with a zero byte after it (text.size() + 1 bytes).
char* tagged_string(std::string_view text, mem_tag tag);

// Owns one block from tagged_alloc or tagged_calloc and releases it with
// xfree when it goes out of scope, on every way out, a raise included.
// release() hands the block to its next owner (a handle) and leaves this one
// empty. The block is live while owned, so the release cannot fail.
template <typename T>
class tagged_block {
 public:
  tagged_block() = default;
  explicit tagged_block(void* block) : block_(static_cast<T*>(block)) {}
  ~tagged_block() {
    if (block_) xfree(block_);
  }
  tagged_block(const tagged_block&) = delete;
  tagged_block& operator=(const tagged_block&) = delete;
  tagged_block(tagged_block&& other) noexcept : block_(other.release()) {}
  tagged_block& operator=(tagged_block&& other) noexcept {
    if (this != &other) {
      if (block_) xfree(block_);
      block_ = other.release();
    }
    return *this;
  }
  T* get() const { return block_; }
  T* release() {
    T* block = block_;
    block_ = nullptr;
    return block;
  }

 private:
  T* block_ = nullptr;
};

mem_usage memory_usage(mem_tag tag);
// Sum of live blocks over every tag.
uint32_t memory_live_blocks();

// Test-only countdown: the next n allocations succeed, then every one after
// them fails (persistent) or only the first of them (one_shot); n < 0 turns
// it off. Each call starts afresh: nothing has fired yet.
void mem_fail_after(long n, fault_mode mode = fault_mode::persistent);
// True when the countdown armed by the last mem_fail_after has failed an
// allocation (a tagged_try_alloc or a mem_countdown_fires included): a sweep
// over n ends at the first run in which it did not.
bool mem_fault_fired();
// Test support: counts one allocation made outside this allocator (the
// standard library's, through a replaced operator new) against the same
// countdown, in the same mode; true when that allocation must fail.
bool mem_countdown_fires();

// A scratch buffer for one entry-sized piece of work, standing in for a buffer
// on the caller's stack: data() is null when size exceeds the room available,
// as a stack buffer would be refused below the stack limit.
class stack_scratch {
 public:
  static constexpr size_t CAPACITY = 1024;
  explicit stack_scratch(size_t size) : size_(size) {}
  uint8_t* data() { return size_ <= CAPACITY ? buf_ : nullptr; }

 private:
  size_t size_;
  alignas(8) uint8_t buf_[CAPACITY];
};

#endif  // DBCORE_MEMORY_H
