#include "expr/value_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "dbcore/error.h"
#include "expr/dates.h"

namespace {

constexpr int MANTISSA_BITS = 53;

char text_buffer[VALUE_TEXT_MAX + 1];
text_desc text_result;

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

// The fixed-point text of x into buffer[0, VALUE_TEXT_MAX); returns its length.
int format_number(double x, int decimals) {
  char* const begin = text_buffer;
  char* const limit = text_buffer + VALUE_TEXT_MAX;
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

// Pads the text of length n in the buffer to |width| characters.
int align_text(int n, int width) {
  int field = width < 0 ? -width : width;
  if (n >= field) return n;
  if (field > VALUE_TEXT_MAX) raise_code(ERR_STRING_SPACE_FULL);
  int pad = field - n;
  if (width > 0) {
    std::memmove(text_buffer + pad, text_buffer, size_t(n));
    std::memset(text_buffer, ' ', size_t(pad));
  } else {
    std::memset(text_buffer + n, ' ', size_t(pad));
  }
  return field;
}

}  // namespace

const text_desc* value_to_text(const expr_value* value, int16_t width, int16_t decimals) {
  int n;
  if (value->type == VT_NUMERIC) {
    n = format_number(value->number, decimals < 0 ? 0 : decimals);
  } else if (value->type == VT_DATE) {
    const char* date = date_to_text(value->day);
    n = int(std::strlen(date));
    std::memcpy(text_buffer, date, size_t(n));
  } else {
    raise_code(ERR_WRONG_TYPE);
  }
  n = align_text(n, width);
  text_buffer[n] = 0;
  text_result = text_desc{int16_t(n), text_buffer};
  return &text_result;
}
