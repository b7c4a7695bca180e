// Values, the value stack and the string space.
//
// Every intermediate and final result of an evaluation is an expr_value on the
// one value_stack (30 entries: entry 0 is the base, never written, type
// VT_NONE; at most 29 live values, a 30th push raises 0x404c). Texts made by
// an evaluation are bump-allocated from the 512-byte string_space (0x401d when
// full) with a one-step undo of the most recent allocation. Both are reset by
// every top-level evaluation, so a result stays valid only until the next one.
#ifndef EXPR_VALUE_H
#define EXPR_VALUE_H

#include <cstddef>
#include <cstdint>

using value_type = uint16_t;

constexpr value_type VT_NONE = 0;
constexpr value_type VT_NUMERIC = 1;
constexpr value_type VT_NAME = 2;
constexpr value_type VT_DATE = 4;
constexpr value_type VT_LOGICAL = 8;
constexpr value_type VT_CHARACTER = 16;
constexpr value_type VT_MEMO = 32;
constexpr value_type VT_ARRAY = 64;

// A character value: the text need not be zero-terminated at its length.
struct text_desc {
  int16_t length;  // never negative
  char* text;
};

struct expr_value {
  value_type type;
  union {
    double number;    // VT_NUMERIC
    char* name;       // VT_NAME: upper-case, zero-terminated, in string_space
    int32_t day;      // VT_DATE: day number, 0 = blank date
    uint8_t logical;  // VT_LOGICAL
    text_desc text;   // VT_CHARACTER
    int32_t memo;     // VT_MEMO: block number
  };
};

constexpr int VALUE_STACK_SIZE = 30;
constexpr uint16_t STRING_SPACE_SIZE = 512;

extern expr_value value_stack[VALUE_STACK_SIZE];
extern expr_value* value_top;

// Raises 0x404c when value_top is at entry 29; else advances it and returns it.
expr_value* value_push();
inline void value_pop() { --value_top; }
inline void value_stack_reset() { value_top = &value_stack[0]; }

struct string_space_t {
  char* base;
  uint16_t capacity;
  uint16_t used;
  char* last;
};
extern string_space_t string_space;

void string_space_setup(uint16_t size);
void string_space_reset();
// n bytes (not cleared); raises 0x401d when fewer than n are left.
char* string_alloc(uint16_t n);
// string_alloc of a host-sized count: counts above 65535 (far beyond the
// capacity) raise 0x401d like any other that does not fit.
char* string_alloc_size(size_t n);
// Gives back p when it is the most recent allocation; otherwise nothing.
void string_release(char* p);
// A zero-terminated form of the text: the text itself when a zero byte
// follows it, else a terminated copy in the string space.
char* make_terminated(text_desc desc);
// Releases the string space block (end of program, tests).
void string_space_free();

// The TYPE() letters: "U" for 0, then one per bit 0 to 6.
extern const char* const type_letters[8];

#endif  // EXPR_VALUE_H
