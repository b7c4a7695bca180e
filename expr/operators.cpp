#include "expr/operators.h"

#include <cmath>
#include <cstring>

#include "dbcore/error.h"
#include "expr/engine.h"
#include "expr/result.h"

namespace {

// Pops the right operand; the left one is then the top.
expr_value* pop_right(expr_engine& e) {
  expr_value* right = e.value_top;
  value_pop(e);
  return right;
}

uint8_t compare_numbers(double left, double right) {
  int left_exp = 0;
  int right_exp = 0;
  double left_m = std::frexp(left, &left_exp);
  double right_m = std::frexp(right, &right_exp);
  if (left_exp != right_exp) return left <= right ? REL_LESS : REL_GREATER;
  double d = left_m - right_m;
  if (std::fabs(d) < NUMERIC_EQUALITY_TOLERANCE) return REL_EQUAL;
  return d < 0 ? REL_LESS : REL_GREATER;
}

uint8_t compare_dates(int32_t left, int32_t right) {
  // A blank date equals, precedes and follows another blank date, and has
  // no relation at all to a real one.
  if (left == 0 || right == 0)
    return (left == 0 && right == 0) ? REL_LESS | REL_EQUAL | REL_GREATER : 0;
  if (left == right) return REL_EQUAL;
  return left < right ? REL_LESS : REL_GREATER;
}

void compare(expr_engine& e, uint16_t mask, int exact) {
  expr_value* right = pop_right(e);
  check_type(e, right, COMPARABLE_TYPES);
  expr_value* left = check_type(e, e.value_top, uint8_t(right->type));
  uint8_t r = compare_values(left, right, exact);
  push_logical(e, (r & mask) != 0 ? 1 : 0);
}

// The day count of a number added to or taken from a date: truncated toward
// zero, held to the signed 32-bit range (NaN counts as 0).
int64_t day_count(double x) {
  if (std::isnan(x)) return 0;
  double t = std::trunc(x);
  if (t < double(INT32_MIN)) return INT32_MIN;
  if (t > double(INT32_MAX)) return INT32_MAX;
  return int64_t(t);
}

// Day arithmetic wraps modulo 2^32 as 32-bit arithmetic does; only dates in
// the supported range mean a calendar day.
int32_t wrap_day(int64_t day) { return int32_t(uint32_t(uint64_t(day))); }

void concatenate(expr_engine& e, expr_value* left, const expr_value* right, uint16_t kind) {
  int16_t l = left->text.length;
  int16_t r = right->text.length;
  char* p = left->text.text;
  // When the left text is the latest allocation, the joined text is built
  // in its place.
  string_release(e, p);
  char* q = string_alloc_size(e, size_t(l) + size_t(r) + 1);
  if (l > 0 && q != p) std::memmove(q, p, size_t(l));
  int16_t at = l;
  int16_t blanks = 0;
  if (kind == ADD_MINUS)
    while (blanks < l && q[l - 1 - blanks] == ' ') ++blanks;
  at = int16_t(l - blanks);
  if (r > 0) std::memmove(q + at, right->text.text, size_t(r));
  std::memset(q + at + r, ' ', size_t(blanks));
  q[l + r] = 0;
  left->text = {int16_t(l + r), q};
}

}  // namespace

int compare_text(text_desc left, text_desc right) {
  int n = left.length < right.length ? left.length : right.length;
  if (n > 0) {
    int c = std::memcmp(left.text, right.text, size_t(n));
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (left.length == right.length) return 0;
  return left.length < right.length ? -1 : 1;
}

uint8_t compare_values(expr_value* left, const expr_value* right, int exact) {
  switch (right->type) {
    case VT_NUMERIC:
      return compare_numbers(left->number, right->number);
    case VT_DATE:
      return compare_dates(left->day, right->day);
    case VT_CHARACTER: {
      if (!exact && left->text.length > right->text.length) left->text.length = right->text.length;
      int c = compare_text(left->text, right->text);
      return c < 0 ? REL_LESS : (c == 0 ? REL_EQUAL : REL_GREATER);
    }
    default:
      raise_code(ERR_LOGICAL_COMPARED);
  }
}

int find_substring(text_desc s, text_desc t) {
  if (t.length > s.length) return -1;
  if (t.length == 0) return s.length;
  for (int p = 0; p <= s.length - t.length; ++p)
    if (std::memcmp(s.text + p, t.text, size_t(t.length)) == 0) return p;
  return -1;
}

void op_compare(expr_engine& e, uint16_t mask) { compare(e, mask, 0); }

void op_compare_exact(expr_engine& e, uint16_t mask) { compare(e, mask, 1); }

void op_arith(expr_engine& e, uint16_t kind) {
  expr_value* right = pop_right(e);
  check_type(e, right, VT_NUMERIC);
  expr_value* left = check_type(e, e.value_top, VT_NUMERIC);
  double b = right->number;
  switch (kind) {
    case ARITH_DIVIDE:
      if (b == 0) raise_code(ERR_DIVIDE_BY_ZERO);
      left->number = left->number / b;
      break;
    case ARITH_MULTIPLY:
      left->number = left->number * b;
      break;
    default:
      // pow's own result outside its domain (a negative base to a
      // fractional power gives NaN, 0 to a negative power infinity).
      left->number = b == 0 ? 1.0 : std::pow(left->number, b);
      break;
  }
}

void op_add(expr_engine& e, uint16_t kind) {
  expr_value* right = pop_right(e);
  check_type(e, right, ADDABLE_TYPES);
  if (right->type == VT_CHARACTER) {
    expr_value* left = check_type(e, e.value_top, VT_CHARACTER);
    concatenate(e, left, right, kind);
    return;
  }
  expr_value* left = check_type(e, e.value_top, VT_NUMERIC | VT_DATE);
  bool minus = kind == ADD_MINUS;
  if (left->type == VT_NUMERIC && right->type == VT_NUMERIC) {
    double a = left->number;
    double b = right->number;
    push_number(e, minus ? a - b : a + b);
  } else if (left->type == VT_DATE && right->type == VT_NUMERIC) {
    int64_t n = day_count(right->number);
    push_date(e, wrap_day(minus ? int64_t(left->day) - n : int64_t(left->day) + n));
  } else if (left->type == VT_NUMERIC && right->type == VT_DATE) {
    if (minus) raise_code(ERR_DATE_ARITHMETIC);
    push_date(e, wrap_day(day_count(left->number) + int64_t(right->day)));
  } else {
    if (!minus) raise_code(ERR_DATE_ARITHMETIC);
    push_number(e, double(left->day) - double(right->day));
  }
}

void op_logic(expr_engine& e, uint16_t kind) {
  expr_value* right = pop_right(e);
  check_type(e, right, VT_LOGICAL);
  expr_value* left = check_type(e, e.value_top, VT_LOGICAL);
  bool a = left->logical != 0;
  bool b = right->logical != 0;
  push_logical(e, (kind == LOGIC_AND ? (a && b) : (a || b)) ? 1 : 0);
}

void op_not(expr_engine& e, uint16_t) {
  expr_value* top = check_type(e, e.value_top, VT_LOGICAL);
  top->logical = top->logical == 0 ? 1 : 0;
}

void op_negate(expr_engine& e, uint16_t) {
  expr_value* top = check_type(e, e.value_top, VT_NUMERIC);
  top->number = -top->number;
}

void op_contains(expr_engine& e, uint16_t) {
  expr_value* right = pop_right(e);
  check_type(e, right, VT_CHARACTER);
  expr_value* left = check_type(e, e.value_top, VT_CHARACTER);
  int at = find_substring(right->text, left->text);
  push_logical(e, at >= 0 ? 1 : 0);
}

void op_alias(expr_engine& e, uint16_t) {
  expr_value* right = pop_right(e);
  // Only a name can stand on either side: the alias is never looked up,
  // and the field name is resolved later like any other.
  check_type(e, right, VT_NAME);
  expr_value* left = check_type(e, e.value_top, VT_NAME);
  left->name = right->name;
}

void op_invalid(expr_engine&, uint16_t) { raise_code(ERR_MISAPPLIED); }
