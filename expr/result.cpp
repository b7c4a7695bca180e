#include "expr/result.h"

#include <cmath>
#include <cstring>

#include "dbcore/error.h"
#include "expr/builtins.h"
#include "expr/engine.h"
#include "expr/mismatch.h"
#include "expr/parse_tables.h"

namespace {

// The empty text every empty result refers to. Writable storage, so that a
// consumer that writes the NUL at a text's length never touches read-only
// memory.
char empty_storage[1] = {0};

constexpr uint8_t TYPE_BITS = 0x3F;
constexpr uint8_t PATTERN_REQUIRED = 0x1;

// Positions whose two pattern bits are "required", counted from position 1
// until the first that is not, and every position the pattern declares.
struct arg_counts {
  int required;
  int declared;
};

constexpr arg_counts signature_counts(uint8_t pattern) {
  arg_counts c{0, 0};
  bool leading = true;
  for (int pos = 0; pos < SIGNATURE_ARGS; ++pos) {
    uint8_t bits = uint8_t((pattern >> (2 * pos)) & 0x3);
    if (bits == 0) {
      leading = false;
      continue;
    }
    c.declared = pos + 1;
    if (leading && bits == PATTERN_REQUIRED)
      c.required = pos + 1;
    else
      leading = false;
  }
  return c;
}
static_assert(signature_counts(0x29).required == 1 && signature_counts(0x29).declared == 3);
static_assert(signature_counts(0x55).required == 4 && signature_counts(0x00).declared == 0);
static_assert(signature_counts(0x02).required == 0 && signature_counts(0x02).declared == 1);

// A text desc for a NUL-terminated text; raises when it cannot be a value.
text_desc cstring_desc(const char* text) {
  size_t n = std::strlen(text);
  if (n > size_t(TEXT_LENGTH_MAX)) raise_code(ERR_STRING_SPACE_FULL);
  return text_desc{int16_t(n), const_cast<char*>(text)};
}

}  // namespace

text_desc empty_text() { return text_desc{0, empty_storage}; }

void call_builtin(expr_engine& e, expr_value* first, uint16_t argc, uint16_t fn) {
  if (fn >= FUNCTION_COUNT) raise_code(ERR_BUILTIN_NOT_PROVIDED);
  // The parser tests only the arguments present; a missing required one (or
  // one more than declared, for a direct caller) would leave a behaviour
  // reading an entry that holds no argument.
  arg_counts counts = signature_counts(function_signature(fn).pattern);
  if (argc < counts.required || argc > counts.declared) {
    mismatch_met(e);
    raise_code(ERR_WRONG_TYPE);
  }
  builtin_behaviour(fn)(e, first, argc);
}

void push_logical(expr_engine& e, uint8_t flag) {
  e.value_top->type = VT_LOGICAL;
  e.value_top->logical = flag;
}

void push_number(expr_engine& e, double value) {
  e.value_top->type = VT_NUMERIC;
  e.value_top->number = value;
}

void push_integer(expr_engine& e, int16_t value) { push_number(e, double(value)); }

void push_date(expr_engine& e, int32_t day) {
  e.value_top->type = VT_DATE;
  e.value_top->day = day;
}

void push_text_view(expr_engine& e, text_desc desc) {
  e.value_top->type = VT_CHARACTER;
  e.value_top->text = desc;
}

void push_cstring_view(expr_engine& e, const char* text) { push_text_view(e, cstring_desc(text)); }

char* new_text(expr_engine& e, int16_t length) {
  // The entry is a valid empty text until the bytes are in hand, so a raise
  // below leaves no dangling pointer in it.
  push_text_view(e, empty_text());
  if (length < 0) raise_code(ERR_STRING_SPACE_FULL);
  char* p = string_alloc(e, uint16_t(length + 1));
  p[length] = 0;
  e.value_top->text = text_desc{length, p};
  return p;
}

char* push_text_copy(expr_engine& e, text_desc desc) {
  char* p = new_text(e, desc.length);
  // memmove: the source may be any text, also one in the string space.
  if (desc.length > 0) std::memmove(p, desc.text, size_t(desc.length));
  return p;
}

char* push_cstring_copy(expr_engine& e, const char* text) {
  return push_text_copy(e, cstring_desc(text));
}

expr_value* check_type(expr_engine& e, expr_value* entry, uint8_t mask) {
  if ((entry->type & mask & TYPE_BITS) == 0) {
    mismatch_met(e);
    raise_code(ERR_WRONG_TYPE);
  }
  return entry;
}

int16_t trunc16(double x) {
  if (!std::isfinite(x)) return 0;
  // fmod is exact, so even numbers far beyond 2^53 keep their low 16 bits.
  double m = std::fmod(std::trunc(x), 65536.0);
  if (m < 0) m += 65536.0;
  return int16_t(uint16_t(m));
}
