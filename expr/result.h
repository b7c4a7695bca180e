// The built-in dispatcher, the result helpers and the one type test.
//
// call_builtin runs function number fn (0 to 89, the position of its name in
// function_names) on argc arguments that lie on the value stack from first
// upward, already resolved and type-checked. The result is written into the
// entry value_top designates (the first argument's entry, or for a call
// without arguments the entry the name occupied). The result helpers may be
// called only while the top entry is the result entry.
#ifndef EXPR_RESULT_H
#define EXPR_RESULT_H

#include <cstdint>

#include "expr/value.h"

// Raises 0x4010 for the not provided group and numbers outside 0 to 89.
void call_builtin(expr_value* first, uint16_t argc, uint16_t fn);

void push_logical(uint8_t flag);
void push_number(double value);
void push_integer(int16_t value);
void push_date(int32_t day);
void push_text_view(text_desc desc);
void push_cstring_view(const char* text);
// Top becomes character of that length with fresh string-space bytes whose
// last is NUL; returns the first character. Raises 0x401d when length < 0.
char* new_text(int16_t length);
char* push_text_copy(text_desc desc);
char* push_cstring_copy(const char* text);

// Returns entry when (type & mask & 0x3F) != 0; otherwise raises 0x4002.
expr_value* check_type(expr_value* entry, uint8_t mask);

// A numeric argument as a count: truncated toward zero, then taken modulo
// 65536 as a signed 16-bit number.
int16_t trunc16(double x);

#endif  // EXPR_RESULT_H
