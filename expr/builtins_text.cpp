// The character functions. Positions and counts are 16-bit (trunc16) and are
// limited to the text before use, so no function reads or writes a byte
// outside the text it was given or the new text it made.
#include <cstring>

#include "dbcore/ascii.h"
#include "expr/builtins.h"
#include "expr/engine.h"
#include "expr/operators.h"
#include "expr/result.h"

namespace {

// The first character of a text, or -1 for the empty text.
int first_char(const expr_value* s) {
  return s->text.length > 0 ? static_cast<unsigned char>(s->text.text[0]) : -1;
}

// Keeps the entry of s and makes it the part [skip, skip + length).
void keep_part(expr_value* s, int skip, int length) {
  s->text.text += skip;
  s->text.length = int16_t(length);
}

// A text of a computed length, which must be one a value can have.
char* new_text_of(expr_engine& e, int32_t length) {
  if (length > TEXT_LENGTH_MAX) raise_code(ERR_STRING_SPACE_FULL);
  return new_text(e, int16_t(length));
}

}  // namespace

void fn_asc(expr_engine& e, expr_value* args, uint16_t) {
  int c = first_char(&args[0]);
  push_integer(e, int16_t(c < 0 ? 0 : c));
}

void fn_at(expr_engine& e, expr_value* args, uint16_t) {
  // The signature admits any comparable type here; only a text can be sought.
  text_desc t = check_type(e, &args[0], VT_CHARACTER)->text;
  text_desc s = args[1].text;
  // An empty text is found nowhere: a position past the end is of no use.
  int position = t.length == 0 ? -1 : find_substring(s, t);
  push_integer(e, int16_t(position + 1));
}

void fn_chr(expr_engine& e, expr_value* args, uint16_t) {
  char c = char(uint8_t(trunc16(args[0].number)));
  new_text(e, 1)[0] = c;
}

void fn_isalpha(expr_engine& e, expr_value* args, uint16_t) {
  int c = first_char(&args[0]);
  push_logical(e, c >= 0 && ascii::is_alpha(char(c)));
}

void fn_isdigit(expr_engine& e, expr_value* args, uint16_t) {
  int c = first_char(&args[0]);
  push_logical(e, c >= 0 && ascii::is_digit(char(c)));
}

void fn_islower(expr_engine& e, expr_value* args, uint16_t) {
  int c = first_char(&args[0]);
  push_logical(e, c >= 0 && ascii::is_lower(char(c)));
}

void fn_isupper(expr_engine& e, expr_value* args, uint16_t) {
  int c = first_char(&args[0]);
  push_logical(e, c >= 0 && ascii::is_upper(char(c)));
}

void fn_left(expr_engine& e, expr_value* args, uint16_t) {
  text_desc s = args[0].text;
  int m = trunc16(args[1].number);
  if (m >= s.length) return;  // s itself
  if (m <= 0) {
    push_text_view(e, empty_text());
    return;
  }
  push_text_view(e, text_desc{int16_t(m), s.text});
}

void fn_len(expr_engine& e, expr_value* args, uint16_t) { push_integer(e, args[0].text.length); }

void fn_lower(expr_engine& e, expr_value* args, uint16_t) {
  int n = args[0].text.length;
  char* p = push_text_copy(e, args[0].text);
  for (int i = 0; i < n; ++i) p[i] = ascii::to_lower(p[i]);
}

void fn_upper(expr_engine& e, expr_value* args, uint16_t) {
  int n = args[0].text.length;
  char* p = push_text_copy(e, args[0].text);
  for (int i = 0; i < n; ++i) p[i] = ascii::to_upper(p[i]);
}

void fn_ltrim(expr_engine&, expr_value* args, uint16_t) {
  text_desc s = args[0].text;
  // Counted within the text only (a NUL byte stops the count like any other
  // non-blank), so the result never starts past the text's end.
  int n = 0;
  while (n < s.length && ascii::is_blank(s.text[n])) ++n;
  keep_part(&args[0], n, s.length - n);
}

void fn_trim(expr_engine&, expr_value* args, uint16_t) {
  text_desc s = args[0].text;
  int n = s.length;
  while (n > 0 && (ascii::is_blank(s.text[n - 1]) || s.text[n - 1] == 0)) --n;
  keep_part(&args[0], 0, n);
}

void fn_replicate(expr_engine& e, expr_value* args, uint16_t) {
  text_desc s = args[0].text;
  int32_t m = trunc16(args[1].number);
  // Exact: at most 32767 * 32768 in magnitude.
  int32_t length = int32_t(s.length) * m;
  if (length < 0) raise_code(ERR_STRING_SPACE_FULL);
  char* p = new_text_of(e, length);
  for (int32_t i = 0; i < length; i += s.length) std::memcpy(p + i, s.text, size_t(s.length));
}

void fn_right(expr_engine&, expr_value* args, uint16_t) {
  int length = args[0].text.length;
  int skip = length - trunc16(args[1].number);
  if (skip < 0) skip = 0;
  if (skip > length) skip = length;
  keep_part(&args[0], skip, length - skip);
}

void fn_space(expr_engine& e, expr_value* args, uint16_t) {
  int16_t n = trunc16(args[0].number);
  char* p = new_text(e, n);
  std::memset(p, ' ', size_t(n));
}

void fn_span(expr_engine& e, expr_value* args, uint16_t) {
  const char* s = make_terminated(e, args[0].text);
  const char* set = make_terminated(e, args[1].text);
  push_integer(e, int16_t(std::strspn(s, set)));
}

void fn_stuff(expr_engine& e, expr_value* args, uint16_t) {
  text_desc s = args[0].text;
  text_desc r = args[3].text;
  int i = trunc16(args[1].number) - 1;
  if (i > s.length) i = s.length;
  if (i < 0) i = 0;
  int k = trunc16(args[2].number);
  if (k < 0) k = 0;
  if (i + k > s.length) k = s.length - i;
  char* p = new_text_of(e, int32_t(s.length) - k + r.length);
  std::memcpy(p, s.text, size_t(i));
  std::memcpy(p + i, r.text, size_t(r.length));
  std::memcpy(p + i + r.length, s.text + i + k, size_t(s.length - i - k));
}

void fn_substr(expr_engine&, expr_value* args, uint16_t argc) {
  int length = args[0].text.length;
  int i = trunc16(args[1].number) - 1;
  if (i > length) i = length;
  if (i < 0) raise_code(ERR_BUILTIN_SUBSTR_START);
  int k = length - i;
  if (argc >= 3) {
    int count = trunc16(args[2].number);
    if (count < 0) count = 0;
    if (count < k) k = count;
  }
  keep_part(&args[0], i, k);
}
