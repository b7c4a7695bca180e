#include "dbcore/memory.h"

#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "dbcore/error.h"

namespace {

// The tag word sits in a header of 8 bytes, so the caller's bytes keep the
// alignment of a double. The requested size is kept beside it so the byte
// totals subtract exactly what they added.
struct block_header {
  uint32_t size;  // bytes accounted: caller's size plus the header
  int16_t pad;
  int16_t tag;    // the live block's tag, -1 once released
};
static_assert(sizeof(block_header) == 8);

mem_usage usage_table[MEM_TAG_COUNT];
// The live blocks. A released block's memory belongs to the heap again, so its
// tag word may not be read; membership here is what makes a second release
// (or a stray address) detectable without touching freed memory.
std::unordered_set<void*>& live_blocks() {
  static auto* set = new std::unordered_set<void*>();
  return *set;
}
long fail_countdown = -1;

block_header* header_of(void* block) { return static_cast<block_header*>(block) - 1; }

}  // namespace

void* tagged_alloc(uint32_t size, mem_tag tag) {
  if (fail_countdown == 0) raise_code(ERR_NO_MEMORY);
  if (fail_countdown > 0) --fail_countdown;
  auto* h = static_cast<block_header*>(std::malloc(sizeof(block_header) + size));
  if (!h) raise_code(ERR_NO_MEMORY);
  h->size = uint32_t(sizeof(block_header) + size);
  h->pad = 0;
  h->tag = tag;
  try {
    live_blocks().insert(h + 1);
  } catch (...) {
    std::free(h);
    raise_code(ERR_NO_MEMORY);
  }
  if (tag >= 0 && tag < MEM_TAG_COUNT) {
    usage_table[tag].blocks++;
    usage_table[tag].bytes += h->size;
  }
  return h + 1;
}

void* tagged_calloc(uint16_t count, uint16_t size, mem_tag tag) {
  uint16_t product = uint16_t(count * size);
  if (count != 0 && product / count != size) raise_code(ERR_NO_MEMORY);
  void* block = tagged_alloc(product, tag);
  std::memset(block, 0, product);
  return block;
}

uint32_t xfree(void* block) {
  auto it = live_blocks().find(block);
  if (it == live_blocks().end()) raise_internal(ERR_INTERNAL, "xfree", 59);
  block_header* h = header_of(block);
  if (h->tag < 0) raise_internal(ERR_INTERNAL, "xfree", 59);
  live_blocks().erase(it);
  mem_tag tag = h->tag;
  uint32_t size = h->size;
  h->tag = -1;
  std::free(h);
  if (tag < MEM_TAG_COUNT) {
    usage_table[tag].blocks--;
    usage_table[tag].bytes -= size;
  }
  return size;
}

mem_usage memory_usage(mem_tag tag) {
  if (tag < 0 || tag >= MEM_TAG_COUNT) return {0, 0};
  return usage_table[tag];
}

uint32_t memory_live_blocks() {
  uint32_t n = 0;
  for (const auto& u : usage_table) n += u.blocks;
  return n;
}

void mem_fail_after(long n) { fail_countdown = n < 0 ? -1 : n; }
