// The operand reader, the keyword and name lookups, and field access.
//
// read_operand reads one operand at the parse cursor (a logical literal, a
// number, a name or a string literal) and pushes it on the value stack. Names
// stay unresolved (VT_NAME, upper case, in the string space) until something
// consumes them; resolve_name then replaces the entry by the value of the
// field of that name in the current record, its text copied into the string
// space.
//
// Bounds kept whatever the text or the table holds:
//   - read_name stores at most NAME_LENGTH_MAX characters (the rest of a longer name
//     is read past and dropped: no field or function name is that long, so
//     the name then matches nothing and its use fails as unknown);
//   - numbers are read in the C locale, decimal only (no hexadecimal, no
//     infinity or NaN words), whatever the user's locale;
//   - a field is read only within its length: a numeric field beyond
//     NUMBER_BUFFER_SIZE - 1 characters is converted from its first 127, a
//     date field from at most its first 8, a memo field from at most 10.
//
// Codes: 0x4006 / 0x4007 (strict mode: operand after operand / nothing
// readable), 0x404a (unclosed string literal), 0x404c (value stack full),
// 0x401d (string space full), 0x12c1 (no current table), 0x12c2 (no fields,
// or no field of that name), 0x12c4 (a field type other than C N D L M).
#ifndef EXPR_LEXER_H
#define EXPR_LEXER_H

#include <cstdint>

#include "expr/value.h"

struct expr_engine;
struct table_handle;

constexpr int NAME_BUFFER_SIZE = 256;
constexpr int NAME_LENGTH_MAX = NAME_BUFFER_SIZE - 1;
constexpr int NUMBER_BUFFER_SIZE = 128;

extern const char* const logical_literals[2];  // ".F.", ".T."

// The last name that no field of the table answered to (0x12c2) in an
// evaluation on e, for a hint to a person; "" before the first.
const char* expr_unknown_field(const expr_engine& e);
// The last field read on e whose type letter is none of C, N, D, L and M
// (0x12c4): its name and that letter, for a hint; name "" before the first.
struct expr_refused_field {
  char name[12];
  char type;
};
const expr_refused_field& expr_field_refused(const expr_engine& e);
// The same, of the default engine.
const char* expr_unknown_field();
const expr_refused_field& expr_field_refused();

// Reads one operand at the parse cursor and pushes it. Returns 1 when an
// operand was pushed, 0 when none was (lenient mode only: strict mode raises).
int read_operand(expr_engine& e);

// Copies the name characters at *cursor (letters upper-cased, digits, "_")
// into buffer (NAME_BUFFER_SIZE bytes), zero-terminated, and advances *cursor
// past all of them. Null, with nothing written or moved, when the first
// character is not a name character.
char* read_name(const char** cursor, char* buffer);

// Index of the first entry (upper-case, zero-terminated) that is a prefix of
// text, comparing the text's a-z as A-Z; -1 when none is.
int match_keyword(const char* const* table, const char* text, int count);

struct name_lookup {
  int found;     // 1 when an entry equals the key
  int position;  // that entry, or the first entry greater than the key
};
// Binary search of count names in ascending byte order.
name_lookup find_name(const char* const* table, int count, const char* key);

// A number read as the C library reads a decimal number in the C locale:
// leading white space, an optional sign, digits with an optional point, an
// optional exponent. *end is set past what was read (text itself when
// nothing was: the value is then 0). A value beyond the largest double is
// infinite and one below the smallest is 0, with the number's sign. The one
// reader of numbers: literals, numeric fields and VAL.
double expr_strtod(const char* text, const char** end);

// 0-based number of the field called name (case ignored). 0x12c1 without a
// table, 0x12c2 when the table has no fields or none of that name.
int16_t field_index(expr_engine& e, table_handle* table, const char* name);
// The 32-byte descriptor of field n. 0x12c1 without a table, 0x12c2 when the
// table has no field n.
uint8_t* field_descriptor(table_handle* table, int16_t n);
// Field n of the current record as a value in the engine's one field_scratch
// entry, valid until the next call on e. A character value's text is in the
// scratch's one tagged block (tag 0), kept for the texts of later calls
// (made anew only for a longer text) until field_scratch_free.
expr_value* field_value(expr_engine& e, table_handle* table, int16_t n);
// The same on the default engine.
expr_value* field_value(table_handle* table, int16_t n);
// Releases the scratch's text block (expr_release, end of program, tests).
void field_scratch_free(expr_engine& e);
void field_scratch_free();

// Replaces the VT_NAME entry by the value of the field of that name in the
// current table; a character value's text is copied into the string space.
void resolve_name(expr_engine& e, expr_value* entry);

#endif  // EXPR_LEXER_H
