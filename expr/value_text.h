// A value as text in a field of a given width (STR, DTOC).
//
// Numbers are written as "%*.*f" writes them, in the C locale whatever the
// user's locale: a minus sign for a negative number (not for -0), at least
// one integer digit, a decimal point and exactly `decimals` digits when
// decimals is above 0, never an exponent. The value is rounded to the nearest
// text; a value exactly halfway between two is rounded away from zero (2.5
// gives 3, 0.125 with two decimals 0.13), which a plain "%f" would not do.
// A negative number of decimals counts as 0. Infinities and NaN read "inf",
// "-inf" and "nan".
//
// A text shorter than the width is padded with spaces in front, or behind for
// a negative width; a longer one stays whole (nothing cut, no overflow marks).
// Dates are the text of date_to_text, aligned the same way (DTOC's width -1
// leaves it as it is).
//
// The result lives in the caller's value_text_buffer, until the next call
// with it; the caller copies it into the string space at once. A text that
// could not fit in the string space (more than VALUE_TEXT_MAX characters,
// width included) raises 0x401d, as its copy would; anything shorter is
// exact.
#ifndef EXPR_VALUE_TEXT_H
#define EXPR_VALUE_TEXT_H

#include <cstdint>

#include "expr/value.h"

constexpr int VALUE_TEXT_MAX = STRING_SPACE_SIZE - 1;

struct value_text_buffer {
  char bytes[VALUE_TEXT_MAX + 1];
};

// The text, zero-terminated at its length, in out.
// REQUIRES: value is numeric or a date (anything else raises 0x4002).
text_desc value_to_text(const expr_value* value, int16_t width, int16_t decimals,
                        value_text_buffer& out);

#endif  // EXPR_VALUE_TEXT_H
