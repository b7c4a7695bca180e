/*
 * Holds the one value stack and the bump-allocated string space that evaluations work in.
 * value_push moves value_top up within a fixed array; string_alloc hands out the bytes at base +
 * used and remembers the latest piece in last, which string_release can take back. A reset or
 * setup must come before the first allocation, as it creates the block; later resets keep the
 * block and just rewind it, so older texts get overwritten.
 */
#include "expr/value.h"

#include <cstring>

#include "dbcore/error.h"
#include "dbcore/memory.h"

expr_value value_stack[VALUE_STACK_SIZE];
expr_value* value_top = &value_stack[0];

string_space_t string_space = {nullptr, 0, 0, nullptr};

const char* const type_letters[8] = {"U", "N", "S", "D", "L", "C", "M", "A"};

expr_value* value_push() {
  if (value_top >= &value_stack[VALUE_STACK_SIZE - 1]) raise_code(ERR_STACK_FULL);
  return ++value_top;
}

void string_space_setup(uint16_t size) {
  if (string_space.base != nullptr) {
    xfree(string_space.base);
    string_space.base = nullptr;
  }
  string_space.base = static_cast<char*>(tagged_alloc(size, TAG_STRING_SPACE));
  string_space.capacity = size;
  string_space.used = 0;
  string_space.last = nullptr;
}

void string_space_reset() {
  if (string_space.base == nullptr) string_space_setup(STRING_SPACE_SIZE);
  string_space.used = 0;
  string_space.last = nullptr;
}

char* string_alloc(uint16_t n) {
  // Before the first reset the space has capacity 0, so every request fails
  // cleanly instead of writing through a null base.
  if (string_space.capacity - string_space.used < n) raise_code(ERR_STRING_SPACE_FULL);
  char* p = string_space.base + string_space.used;
  string_space.used = uint16_t(string_space.used + n);
  string_space.last = p;
  return p;
}

char* string_alloc_size(size_t n) {
  // A plain cast would turn 65636 into 100, which could fit; clamping keeps the request too large
  // for the 512-byte space.
  return string_alloc(n > 0xFFFF ? uint16_t(0xFFFF) : uint16_t(n));
}

void string_release(char* p) {
  if (p == nullptr || p != string_space.last) return;
  string_space.used = uint16_t(p - string_space.base);
  // With last cleared, a second release of the same piece does nothing.
  string_space.last = nullptr;
}

char* make_terminated(text_desc desc) {
  if (desc.text != nullptr && desc.text[desc.length] == 0) return desc.text;
  char* copy = string_alloc_size(size_t(desc.length) + 1);
  if (desc.length > 0) std::memcpy(copy, desc.text, size_t(desc.length));
  copy[desc.length] = 0;
  return copy;
}

void string_space_free() {
  if (string_space.base != nullptr) xfree(string_space.base);
  string_space = {nullptr, 0, 0, nullptr};
}
