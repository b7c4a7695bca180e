// Values, the value stack and the string space.
//
// Every intermediate and final result of an evaluation is an expr_value on
// its engine's value_stack (30 entries: entry 0 is the base, never written,
// type VT_NONE; at most 29 live values, a 30th push raises 0x404c). Texts made
// by an evaluation are bump-allocated from the engine's 512-byte string space
// (0x401d when full) with a one-step undo of the most recent allocation. Both
// are reset by every top-level evaluation, so a result stays valid only until
// the next one on the same engine (expr/engine.h).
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

struct string_space_t {
  char* base;
  uint16_t capacity;
  uint16_t used;
  char* last;
};

struct expr_engine;

// The string space of e: a new block of size bytes, emptied.
void string_space_setup(expr_engine& e, uint16_t size);
// Empties it, making its block first when it has none.
void string_space_reset(expr_engine& e);
// n bytes (not cleared); raises 0x401d when fewer than n are left.
char* string_alloc(expr_engine& e, uint16_t n);
// string_alloc of a host-sized count: counts above 65535 (far beyond the
// capacity) raise 0x401d like any other that does not fit.
char* string_alloc_size(expr_engine& e, size_t n);
// Gives back p when it is the most recent allocation; otherwise nothing.
void string_release(expr_engine& e, char* p);
// A zero-terminated form of the text: the text itself when a zero byte
// follows it, else a terminated copy in the string space.
char* make_terminated(expr_engine& e, text_desc desc);
// Releases the string space block (end of program, tests).
void string_space_free(expr_engine& e);

// The TYPE() letters: "U" for 0, then one per bit 0 to 6.
extern const char* const type_letters[8];

#endif  // EXPR_VALUE_H
