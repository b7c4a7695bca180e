#include "expr/value.h"

#include <cstring>

#include "dbcore/error.h"
#include "dbcore/memory.h"
#include "expr/engine.h"

const char* const type_letters[8] = {"U", "N", "S", "D", "L", "C", "M", "A"};

void string_space_setup(expr_engine& e, uint16_t size) {
  string_space_t& s = e.string_space;
  if (s.base != nullptr) {
    xfree(s.base);
    s.base = nullptr;
  }
  s.base = static_cast<char*>(tagged_alloc(size, TAG_STRING_SPACE));
  s.capacity = size;
  s.used = 0;
  s.last = nullptr;
}

void string_space_reset(expr_engine& e) {
  string_space_t& s = e.string_space;
  if (s.base == nullptr) string_space_setup(e, STRING_SPACE_SIZE);
  s.used = 0;
  s.last = nullptr;
}

char* string_alloc(expr_engine& e, uint16_t n) {
  string_space_t& s = e.string_space;
  // Before the first reset the space has capacity 0, so every request fails
  // cleanly instead of writing through a null base.
  if (s.capacity - s.used < n) raise_code(ERR_STRING_SPACE_FULL);
  char* p = s.base + s.used;
  s.used = uint16_t(s.used + n);
  s.last = p;
  return p;
}

char* string_alloc_size(expr_engine& e, size_t n) {
  return string_alloc(e, n > 0xFFFF ? uint16_t(0xFFFF) : uint16_t(n));
}

void string_release(expr_engine& e, char* p) {
  string_space_t& s = e.string_space;
  if (p == nullptr || p != s.last) return;
  s.used = uint16_t(p - s.base);
  s.last = nullptr;
}

char* make_terminated(expr_engine& e, text_desc desc) {
  if (desc.text != nullptr && desc.text[desc.length] == 0) return desc.text;
  char* copy = string_alloc_size(e, size_t(desc.length) + 1);
  if (desc.length > 0) std::memcpy(copy, desc.text, size_t(desc.length));
  copy[desc.length] = 0;
  return copy;
}

void string_space_free(expr_engine& e) {
  if (e.string_space.base != nullptr) xfree(e.string_space.base);
  e.string_space = {nullptr, 0, 0, nullptr};
}
