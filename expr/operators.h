// The operator handlers of the expression language.
//
// The parser calls a handler through operator_table with the row's parameter
// once the operator's operands are on top of the value stack and every name
// among them has been resolved into a field value (except for "->"). An infix
// handler pops its right operand, checks both operands with check_type (0x4002
// on a wrong type) and writes its result into the left operand's entry, which
// is then the top. A prefix handler works on the top entry in place. A failing
// handler leaves the stack as it was at the failure; the evaluation is then
// abandoned.
//
// Codes: 0x4002 wrong operand type, 0x4003 two logical values compared,
// 0x4004 date + date or number - date, 0x404d division by zero, 0x401d a
// joined text does not fit in the string space, 0x4005 op_invalid.
#ifndef EXPR_OPERATORS_H
#define EXPR_OPERATORS_H

#include <cstdint>

#include "expr/value.h"

struct expr_engine;

// Relation bits of compare_values; a relational operator's parameter is the
// set of relations for which it yields true.
constexpr uint8_t REL_LESS = 1;
constexpr uint8_t REL_EQUAL = 2;
constexpr uint8_t REL_GREATER = 4;

// Parameters of op_arith, op_add and op_logic.
constexpr uint16_t ARITH_DIVIDE = 0;
constexpr uint16_t ARITH_MULTIPLY = 1;
constexpr uint16_t ARITH_POWER = 2;
constexpr uint16_t ADD_PLUS = 3;
constexpr uint16_t ADD_MINUS = 4;
constexpr uint16_t LOGIC_AND = 0;
constexpr uint16_t LOGIC_OR = 1;

// Mantissas (as frexp gives them) closer than this make two numbers equal.
constexpr double NUMERIC_EQUALITY_TOLERANCE = 1e-14;

constexpr uint8_t COMPARABLE_TYPES = 0x1D;  // numeric, date, logical, character
constexpr uint8_t ADDABLE_TYPES = 0x15;     // numeric, date, character

// Relational operators; mask is the relation mask. op_compare cuts a longer
// left text to the right one's length first, op_compare_exact does not.
void op_compare(expr_engine& e, uint16_t mask);
void op_compare_exact(expr_engine& e, uint16_t mask);
// "/" (0x404d when the divisor is 0), "*", "**" and "^" (x ** 0 is 1).
void op_arith(expr_engine& e, uint16_t kind);
// Infix "+" and "-": numbers, date arithmetic, concatenation.
void op_add(expr_engine& e, uint16_t kind);
void op_logic(expr_engine& e, uint16_t kind);
void op_not(expr_engine& e, uint16_t unused);
void op_negate(expr_engine& e, uint16_t unused);
// "$": true when the left text occurs in the right one.
void op_contains(expr_engine& e, uint16_t unused);
// "->": the left name entry takes the right one's name; both must be names.
void op_alias(expr_engine& e, uint16_t unused);
[[noreturn]] void op_invalid(expr_engine& e, uint16_t unused);

// Position (from 0) of the leftmost occurrence of t in s, or -1. An empty t
// occurs at s.length; a t longer than s occurs nowhere. Bytes compare exactly.
int find_substring(text_desc s, text_desc t);
// Relation bits of two values of the same type (the caller has checked it).
// Unless exact, a left text longer than the right one is first cut to the
// right one's length in the left entry itself. Logical values raise 0x4003.
uint8_t compare_values(expr_value* left, const expr_value* right, int exact);
// -1, 0 or 1: unsigned bytes over the shorter length, then the shorter is less.
int compare_text(text_desc left, text_desc right);

#endif  // EXPR_OPERATORS_H
