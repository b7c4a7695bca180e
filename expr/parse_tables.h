// The parser's tables: operators, built-in function names and signatures.
//
// Invariants, checked at compile time (static_assert):
//   - operator_table has OPERATOR_COUNT (27) rows in match order: a token that
//     begins with another row's token comes before it ("**" before "*",
//     "<=" before "<", "!==" before "!=" before "!"), because match_keyword
//     takes the first row that is a prefix of the text.
//   - function_names holds FUNCTION_COUNT (90) names in strictly ascending byte
//     order; a name's position is its function number (ABS 0 ... YEAR 89), the
//     number call_builtin dispatches on.
//   - signature_index maps every function number to one of the
//     SIGNATURE_ROW_COUNT (25) rows of signature_rows.
//
// An operator row's attribute byte: OPF_PREFIX (may begin an operand),
// OPF_INFIX (may stand after an operand), and in its low 6 bits the binding
// strength. A signature row: the result mask, the argument pattern (two bits
// per position from the low bits: 01 required, 10 optional, 00 absent) and one
// type mask per argument position 1 to 4. Calls consult only the four masks.
#ifndef EXPR_PARSE_TABLES_H
#define EXPR_PARSE_TABLES_H

#include <cstdint>

// ---- Operators ---------------------------------------------------------------

constexpr int OPERATOR_COUNT = 27;

constexpr uint8_t OPF_PREFIX = 0x80;
constexpr uint8_t OPF_INFIX = 0x40;
constexpr uint8_t PRECEDENCE_MASK = 0x3F;
// Strength added to "+" and "-" in prefix use (35 becomes 55).
constexpr uint8_t PREFIX_SIGN_BOOST = 20;
// Strength of "(", ")", "[", "]" and calls: what ")" applies down to.
constexpr uint8_t GROUP_PRECEDENCE = 5;

// Row numbers the parser treats specially.
enum operator_index : uint8_t {
  OPI_HASH = 0,
  OPI_CONTAINS = 1,
  OPI_LPAREN = 2,
  OPI_RPAREN = 3,
  OPI_POWER = 4,
  OPI_TIMES = 5,
  OPI_PLUS = 6,
  OPI_COMMA = 7,
  OPI_ALIAS = 8,
  OPI_MINUS = 9,
  OPI_AND = 10,
  OPI_NOT = 11,
  OPI_OR = 12,
  OPI_LBRACKET = 13,
  OPI_RBRACKET = 14,
  OPI_DIVIDE = 15,
  OPI_BANG = 26,
};

struct expr_engine;

// Handlers take the row's parameter and work on the engine's value stack.
using op_handler = void (*)(expr_engine& e, uint16_t parameter);

struct operator_row {
  const char* token;
  op_handler handler;
  uint16_t parameter;
  uint8_t attribute;
};

extern const operator_row operator_table[OPERATOR_COUNT];
// The tokens of operator_table in the same order, for match_keyword.
extern const char* const operator_tokens[OPERATOR_COUNT];

// ---- Built-in functions ------------------------------------------------------

constexpr int FUNCTION_COUNT = 90;

inline constexpr const char* function_names[FUNCTION_COUNT] = {
    "ABS",       "ASC",        "AT",        "BOF",     "CDOW",    "CHR",     "CMDLEVEL",
    "CMONTH",    "COL",        "CTOD",      "DATE",    "DAY",     "DBF",     "DELETED",
    "DISKSPACE", "DOW",        "DTOC",      "DTOS",    "EOF",     "ERROR",   "EVAL",
    "EXP",       "FEOF",       "FIELD",     "FILE",    "FKLABEL", "FKMAX",   "FOUND",
    "GETENV",    "IIF",        "INKEY",     "INT",     "ISALPHA", "ISCOLOR", "ISDIGIT",
    "ISLOWER",   "ISRESIDENT", "ISUPPER",   "KEYEXP",  "LASTKEY", "LEFT",    "LEN",
    "LOG",       "LOWER",      "LTRIM",     "LUPDATE", "MAX",     "MEMORY",  "MESSAGE",
    "MIN",       "MOD",        "MONTH",     "NDX",     "OS",      "PCOL",    "PROCLEVEL",
    "PROCLINE",  "PROCNAME",   "PROW",      "RADIX",   "RAWKEY",  "READKEY", "RECCOUNT",
    "RECNO",     "RECSIZE",    "REPLICATE", "RIGHT",   "ROUND",   "ROW",     "RTRIM",
    "SCOPE",     "SPACE",      "SPAN",      "SQRT",    "STR",     "STUFF",   "SUBSTR",
    "TIME",      "TRANSFORM",  "TRIM",      "TYPE",    "UPPER",   "VAL",     "VERSION",
    "WCOL",      "WHEIGHT",    "WINDOW",    "WROW",    "WWIDTH",  "YEAR",
};

struct signature_row {
  uint8_t result;   // mask of the result types (descriptive only)
  uint8_t pattern;  // 2 bits per position: 01 required, 10 optional
  uint8_t masks[4];
};

constexpr int SIGNATURE_ROW_COUNT = 25;
constexpr int SIGNATURE_ARGS = 4;

inline constexpr signature_row signature_rows[SIGNATURE_ROW_COUNT] = {
    {0x01, 0x01, {0x01, 0x00, 0x00, 0x00}},  // 0: N
    {0x01, 0x01, {0x10, 0x00, 0x00, 0x00}},  // 1: C
    {0x5D, 0x05, {0x1D, 0x50, 0x00, 0x00}},  // 2: N, D, L or C; C
    {0x08, 0x00, {0x00, 0x00, 0x00, 0x00}},  // 3: none
    {0x10, 0x01, {0x04, 0x00, 0x00, 0x00}},  // 4: D
    {0x10, 0x01, {0x01, 0x00, 0x00, 0x00}},  // 5: N
    {0x01, 0x00, {0x00, 0x00, 0x00, 0x00}},  // 6: none
    {0x04, 0x01, {0x10, 0x00, 0x00, 0x00}},  // 7: C
    {0x04, 0x00, {0x00, 0x00, 0x00, 0x00}},  // 8: none
    {0x01, 0x01, {0x04, 0x00, 0x00, 0x00}},  // 9: D
    {0x10, 0x00, {0x00, 0x00, 0x00, 0x00}},  // 10: none
    {0x08, 0x01, {0x10, 0x00, 0x00, 0x00}},  // 11: C
    {0x10, 0x01, {0x10, 0x00, 0x00, 0x00}},  // 12: C
    {0x3F, 0x15, {0x08, 0x3F, 0x3F, 0x00}},  // 13: L; any; any
    {0x10, 0x05, {0x10, 0x01, 0x00, 0x00}},  // 14: C; N
    {0x01, 0x05, {0x01, 0x01, 0x00, 0x00}},  // 15: N; N
    {0x10, 0x29, {0x01, 0x01, 0x01, 0x00}},  // 16: N; optional N; optional N
    {0x10, 0x55, {0x10, 0x01, 0x01, 0x10}},  // 17: C; N; N; C
    {0x10, 0x25, {0x10, 0x01, 0x01, 0x00}},  // 18: C; N; optional N
    {0x10, 0x05, {0x1D, 0x10, 0x00, 0x00}},  // 19: N, D, L or C; C
    {0x08, 0x01, {0x01, 0x00, 0x00, 0x00}},  // 20: N
    {0x1D, 0x01, {0x10, 0x00, 0x00, 0x00}},  // 21: C
    {0x01, 0x01, {0x50, 0x00, 0x00, 0x00}},  // 22: C (the array bit never matches)
    {0x01, 0x05, {0x10, 0x10, 0x00, 0x00}},  // 23: C; C
    {0x10, 0x02, {0x01, 0x00, 0x00, 0x00}},  // 24: optional N
};

inline constexpr uint8_t signature_index[FUNCTION_COUNT] = {
    0,  1,  2,  3,  4,  5,  6,  4,  6,  7,   // ABS .. CTOD
    8,  9,  10, 3,  6,  9,  4,  4,  3,  6,   // DATE .. ERROR
    21, 0,  20, 5,  11, 5,  6,  3,  12, 13,  // EVAL .. IIF
    6,  0,  11, 3,  11, 11, 3,  11, 24, 6,   // INKEY .. LASTKEY
    14, 22, 0,  12, 12, 8,  15, 6,  10, 15,  // LEFT .. MIN
    15, 9,  24, 10, 6,  6,  6,  10, 6,  16,  // MOD .. RADIX
    6,  6,  6,  6,  6,  14, 14, 15, 6,  12,  // RAWKEY .. RTRIM
    3,  5,  23, 0,  16, 17, 18, 10, 19, 12,  // SCOPE .. TRIM
    12, 12, 1,  10, 6,  6,  10, 6,  6,  9,   // TYPE .. YEAR
};

// The signature row of a function number (0 to FUNCTION_COUNT - 1).
constexpr const signature_row& function_signature(int fn) {
  return signature_rows[signature_index[fn]];
}

// Byte-order comparison of zero-terminated names, usable at compile time.
constexpr int name_compare(const char* a, const char* b) {
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return int(static_cast<unsigned char>(*a)) - int(static_cast<unsigned char>(*b));
}

// The function number of an exact upper-case name, or -1. For compile-time use
// (static_assert(function_number("EVAL") == 20)); the parser uses find_name.
constexpr int function_number(const char* name) {
  for (int i = 0; i < FUNCTION_COUNT; ++i)
    if (name_compare(function_names[i], name) == 0) return i;
  return -1;
}

constexpr bool function_names_sorted() {
  for (int i = 1; i < FUNCTION_COUNT; ++i)
    if (name_compare(function_names[i - 1], function_names[i]) >= 0) return false;
  return true;
}

constexpr bool signature_index_in_range() {
  for (int i = 0; i < FUNCTION_COUNT; ++i)
    if (signature_index[i] >= SIGNATURE_ROW_COUNT) return false;
  return true;
}

static_assert(sizeof(function_names) / sizeof(function_names[0]) == FUNCTION_COUNT);
static_assert(sizeof(signature_index) / sizeof(signature_index[0]) == FUNCTION_COUNT);
static_assert(sizeof(signature_rows) / sizeof(signature_rows[0]) == SIGNATURE_ROW_COUNT);
static_assert(function_names_sorted(), "function_names must be in ascending byte order");
static_assert(signature_index_in_range());
static_assert(function_number("ABS") == 0 && function_number("EVAL") == 20 &&
              function_number("TYPE") == 80 && function_number("YEAR") == 89);

#endif  // EXPR_PARSE_TABLES_H
