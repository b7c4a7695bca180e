/*
 * Defines the operator table that ties a token to its handler, the parameter passed to it and an
 * attribute byte, and proves the table's layout at compile time. The low six bits of the attribute
 * are the binding strength: "*" has 0x68, giving 40, "+" has 0xE3, giving 35, and "=" has 0x5E,
 * giving 30. Row order matters twice, for matching tokens and for the row numbers the parser uses,
 * so a reordering that breaks either stops the build.
 */
#include "expr/parse_tables.h"

#include "expr/operators.h"

// Rows in match order: a token that another one begins with comes after it.
constexpr operator_row operator_table[OPERATOR_COUNT] = {
    {"#", op_compare, REL_LESS | REL_GREATER, 0x5E},
    {"$", op_contains, 0, 0x5E},
    {"(", op_invalid, 0, 0xC5},
    {")", op_invalid, 0, 0x45},
    {"**", op_arith, ARITH_POWER, 0x6D},
    {"*", op_arith, ARITH_MULTIPLY, 0x68},
    {"+", op_add, ADD_PLUS, 0xE3},
    {",", op_invalid, 0, 0x4A},
    {"->", op_alias, 0, 0x77},
    {"-", op_add, ADD_MINUS, 0xE3},
    {".AND.", op_logic, LOGIC_AND, 0x54},
    {".NOT.", op_not, 0, 0x99},
    {".OR.", op_logic, LOGIC_OR, 0x4F},
    {"[", op_invalid, 0, 0x45},
    {"]", op_invalid, 0, 0x45},
    {"/", op_arith, ARITH_DIVIDE, 0x68},
    {"<=", op_compare, REL_LESS | REL_EQUAL, 0x5E},
    {"<>", op_compare, REL_LESS | REL_GREATER, 0x5E},
    {"<", op_compare, REL_LESS, 0x5E},
    {"==", op_compare_exact, REL_EQUAL, 0x5E},
    {"=", op_compare, REL_EQUAL, 0x5E},
    {">=", op_compare, REL_EQUAL | REL_GREATER, 0x5E},
    {">", op_compare, REL_GREATER, 0x5E},
    {"^", op_arith, ARITH_POWER, 0x6D},
    {"!==", op_compare_exact, REL_LESS | REL_GREATER, 0x5E},
    {"!=", op_compare, REL_LESS | REL_GREATER, 0x5E},
    {"!", op_not, 0, 0x99},
};

// Repeats the tokens in row order; a change to operator_table must be made here as well, or
// tokens_match_rows fails.
constexpr const char* operator_tokens[OPERATOR_COUNT] = {
    "#", "$", "(",  ")",  "**", "*",  "+", ",",  "->", "-", ".AND.", ".NOT.", ".OR.", "[",
    "]", "/", "<=", "<>", "<",  "==", "=", ">=", ">",  "^", "!==",   "!=",    "!",
};

namespace {

// A text shorter than the prefix fails at its terminating zero, so nothing past it is read. Equal
// strings count as a match.
constexpr bool starts_with(const char* text, const char* prefix) {
  while (*prefix != 0)
    if (*text++ != *prefix++) return false;
  return true;
}

// match_keyword takes the first row whose token begins the text, so no token
// may begin with an earlier row's token.
constexpr bool operator_rows_in_match_order() {
  // Were "*" placed before "**", the pair would be caught here, as "**" starts with "*". A
  // duplicated token is rejected too.
  for (int i = 0; i < OPERATOR_COUNT; ++i)
    for (int j = i + 1; j < OPERATOR_COUNT; ++j)
      if (starts_with(operator_table[j].token, operator_table[i].token)) return false;
  return true;
}

constexpr bool row_is(int row, const char* token) {
  return name_compare(operator_table[row].token, token) == 0;
}

// Inserting a row shifts the ones after it, so the OPI_ constants must move along; OPI_BANG, for
// instance, has to be 26, the last row.
constexpr bool special_rows_in_place() {
  return row_is(OPI_HASH, "#") && row_is(OPI_CONTAINS, "$") && row_is(OPI_LPAREN, "(") &&
         row_is(OPI_RPAREN, ")") && row_is(OPI_POWER, "**") && row_is(OPI_TIMES, "*") &&
         row_is(OPI_PLUS, "+") && row_is(OPI_COMMA, ",") && row_is(OPI_ALIAS, "->") &&
         row_is(OPI_MINUS, "-") && row_is(OPI_AND, ".AND.") && row_is(OPI_NOT, ".NOT.") &&
         row_is(OPI_OR, ".OR.") && row_is(OPI_LBRACKET, "[") && row_is(OPI_RBRACKET, "]") &&
         row_is(OPI_DIVIDE, "/") && row_is(OPI_BANG, "!");
}

constexpr bool tokens_match_rows() {
  for (int i = 0; i < OPERATOR_COUNT; ++i)
    if (name_compare(operator_tokens[i], operator_table[i].token) != 0) return false;
  return true;
}

static_assert(sizeof(operator_table) / sizeof(operator_table[0]) == OPERATOR_COUNT);
static_assert(sizeof(operator_tokens) / sizeof(operator_tokens[0]) == OPERATOR_COUNT);
// Evaluated by the compiler, so these checks cost nothing at run time.
static_assert(tokens_match_rows());
static_assert(operator_rows_in_match_order(), "a longer token must come before its prefix");
static_assert(special_rows_in_place(), "the parser names these rows by number");

}  // namespace
