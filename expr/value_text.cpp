#include "expr/value_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "dbcore/error.h"
#include "expr/dates.h"

namespace {

constexpr int MANTISSA_BITS = 53;

// True when x lies exactly halfway between two texts with `decimals` decimal
// places. x = m * 2^e with m odd has exactly -e decimal places when e < 0 (and
// the last of them is a 5), so it is a tie exactly when -e == decimals + 1.
bool is_decimal_tie(double x, int decimals) {
  if (x == 0 || !std::isfinite(x)) return false;
  int exponent;
  double fraction = std::frexp(std::fabs(x), &exponent);
  uint64_t m = uint64_t(std::ldexp(fraction, MANTISSA_BITS));
  int e = exponent - MANTISSA_BITS;
  while ((m & 1) == 0) {
    m >>= 1;
    ++e;
  }
  return e < 0 && -e == decimals + 1;
}

// Adds one unit of the last digit to the digits of [begin, end), skipping the
// decimal point. Returns the new end (one further when a digit was prepended,
// which raises 0x401d when it would pass limit).
char* increment_digits(char* begin, char* end, const char* limit) {
  for (char* p = end - 1; p >= begin; --p) {
    if (*p == '.') continue;
    if (*p != '9') {
      ++*p;
      return end;
    }
    *p = '0';
  }
  if (end == limit) raise_code(ERR_STRING_SPACE_FULL);
  std::memmove(begin + 1, begin, size_t(end - begin));
  *begin = '1';
  return end + 1;
}

// The fixed-point text of x into text[0, VALUE_TEXT_MAX); returns its length.
int format_number(char* text, double x, int decimals) {
  char* const begin = text;
  char* const limit = text + VALUE_TEXT_MAX;
  if (std::isnan(x)) {
    std::memcpy(begin, "nan", 3);
    return 3;
  }
  bool tie = is_decimal_tie(x, decimals);
  // to_chars is exact and locale-independent; it rounds ties to even, so a tie
  // is written with its one extra digit (the 5), which is then taken off and
  // the magnitude rounded up instead.
  std::to_chars_result r = std::to_chars(begin, limit, x, std::chars_format::fixed,
                                         tie ? decimals + 1 : decimals);
  if (r.ec != std::errc()) raise_code(ERR_STRING_SPACE_FULL);
  char* end = r.ptr;
  if (tie) {
    --end;  // the 5
    if (decimals == 0) --end;  // the decimal point before it
    char* digits = *begin == '-' ? begin + 1 : begin;
    end = increment_digits(digits, end, limit);
  }
  return int(end - begin);
}

// Pads the text of length n in text to |width| characters.
int align_text(char* text, int n, int width) {
  int field = width < 0 ? -width : width;
  if (n >= field) return n;
  if (field > VALUE_TEXT_MAX) raise_code(ERR_STRING_SPACE_FULL);
  int pad = field - n;
  if (width > 0) {
    std::memmove(text + pad, text, size_t(n));
    std::memset(text, ' ', size_t(pad));
  } else {
    std::memset(text + n, ' ', size_t(pad));
  }
  return field;
}

}  // namespace

text_desc value_to_text(const expr_value* value, int16_t width, int16_t decimals,
                        value_text_buffer& out) {
  char* text = out.bytes;
  int n;
  if (value->type == VT_NUMERIC) {
    n = format_number(text, value->number, decimals < 0 ? 0 : decimals);
  } else if (value->type == VT_DATE) {
    static_assert(DATE_TEXT_MAX < VALUE_TEXT_MAX);
    n = int(std::strlen(date_to_text(value->day, text)));
  } else {
    raise_code(ERR_WRONG_TYPE);
  }
  n = align_text(text, n, width);
  text[n] = 0;
  return text_desc{int16_t(n), text};
}
