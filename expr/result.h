// The built-in dispatcher, the result helpers and the one type test.
//
// call_builtin runs function number fn (0 to 89, the position of its name in
// function_names) on argc arguments that lie on the value stack from first
// upward, already resolved and type-checked. The result is written into the
// entry the engine's value_top designates (the first argument's entry, or for
// a call without arguments the entry the name occupied). The result helpers may be
// called only while the top entry is the result entry.
//
// What holds after every call of a helper or a built-in:
//   - the top entry is a complete value: a character result always has a
//     valid length and pointer, also when the helper raised half-way;
//   - a new text lives in the string space with a NUL at its length;
//   - no entry below the top has been touched.
#ifndef EXPR_RESULT_H
#define EXPR_RESULT_H

#include <cstdint>

#include "expr/value.h"

struct expr_engine;

// Raises 0x4010 for the not provided group and numbers outside 0 to 89, and
// 0x4002 when argc is below the function's required arguments or above all
// the arguments its signature declares (checked first: a call must be whole
// before anything runs).
void call_builtin(expr_engine& e, expr_value* first, uint16_t argc, uint16_t fn);

void push_logical(expr_engine& e, uint8_t flag);
void push_number(expr_engine& e, double value);
void push_integer(expr_engine& e, int16_t value);
void push_date(expr_engine& e, int32_t day);
void push_text_view(expr_engine& e, text_desc desc);
// No copy: text must outlive the evaluation (constant texts). Raises 0x401d
// for a text longer than a character value can be.
void push_cstring_view(expr_engine& e, const char* text);
// Top becomes character of that length with fresh string-space bytes whose
// last is NUL; returns the first character. Raises 0x401d when length < 0.
char* new_text(expr_engine& e, int16_t length);
char* push_text_copy(expr_engine& e, text_desc desc);
// Raises 0x401d for a text longer than a character value can be.
char* push_cstring_copy(expr_engine& e, const char* text);

// Returns entry when (type & mask & 0x3F) != 0; otherwise raises 0x4002.
expr_value* check_type(expr_engine& e, expr_value* entry, uint8_t mask);

// A numeric argument as a count: truncated toward zero, then taken modulo
// 65536 as a signed 16-bit number. NaN and infinities count as 0.
int16_t trunc16(double x);

// The constant empty text (length 0, a NUL at its start).
text_desc empty_text();

// Longest text a character value can hold (its length is signed 16-bit).
constexpr int32_t TEXT_LENGTH_MAX = INT16_MAX;

#endif  // EXPR_RESULT_H
