// The numeric functions. Results in place keep the first argument's entry
// (numeric) and change only its double.
#include <cfloat>
#include <cmath>

#include "expr/builtins.h"
#include "expr/engine.h"
#include "expr/lexer.h"
#include "expr/result.h"
#include "expr/value_text.h"

namespace {

constexpr double ROUND_BASE = 10.0;
constexpr double ROUND_HALF = 0.5;

constexpr int16_t STR_DEFAULT_WIDTH = 10;
constexpr int16_t STR_DEFAULT_DECIMALS = 0;

// The number at the start of a text, read as every number is read
// (expr_strtod: blanks, an optional sign, digits with an optional decimal
// point and an optional exponent, decimal only, in the C locale whatever the
// user's; 0 when there are no digits). A number too large for a double gives
// the largest one, with its sign; one too small gives 0.
double read_number_prefix(const char* p) {
  const char* end = nullptr;
  double value = expr_strtod(p, &end);
  return std::isinf(value) ? std::copysign(DBL_MAX, value) : value;
}

}  // namespace

void fn_abs(expr_engine&, expr_value* args, uint16_t) {
  args[0].number = std::fabs(args[0].number);
}

void fn_int(expr_engine&, expr_value* args, uint16_t) {
  args[0].number = std::trunc(args[0].number);
}

void fn_max(expr_engine&, expr_value* args, uint16_t) {
  if (args[1].number > args[0].number) args[0].number = args[1].number;
}

void fn_min(expr_engine&, expr_value* args, uint16_t) {
  if (args[1].number < args[0].number) args[0].number = args[1].number;
}

void fn_mod(expr_engine&, expr_value* args, uint16_t) {
  double b = args[1].number;
  args[0].number = b == 0 ? 0.0 : std::fmod(args[0].number, b);
}

void fn_round(expr_engine&, expr_value* args, uint16_t) {
  double x = args[0].number;
  // The places are used as the real number they are (ROUND(x, -2) rounds to
  // hundreds), through e^(n ln 10).
  double scale = std::exp(args[1].number * std::log(ROUND_BASE));
  double scaled = x * scale;
  if (scale == 0) {
    // A multiple of a power of ten beyond every double: only 0 is near.
    args[0].number = 0.0;
  } else if (std::isfinite(scale) && std::isfinite(scaled)) {
    args[0].number = std::floor(scaled + ROUND_HALF) / scale;
  }
  // Otherwise more places than a double holds: x is already as round as that.
}

void fn_str(expr_engine& e, expr_value* args, uint16_t argc) {
  int16_t width = argc >= 2 ? trunc16(args[1].number) : STR_DEFAULT_WIDTH;
  int16_t decimals = argc >= 3 ? trunc16(args[2].number) : STR_DEFAULT_DECIMALS;
  value_text_buffer text;
  push_text_copy(e, value_to_text(&args[0], width, decimals, text));
}

void fn_val(expr_engine& e, expr_value* args, uint16_t) {
  push_number(e, read_number_prefix(make_terminated(e, args[0].text)));
}
