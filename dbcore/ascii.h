// ASCII character classes and case mappings, the same whatever the locale.
//
// Only the bytes 0x00 to 0x7F are classified: any other byte (a char with its
// high bit set, whether char is signed or not) is in no class, and the case
// mappings leave it as it is. File names, field and function names, numbers
// and the text functions all go by these, never by the C library's
// locale-dependent <cctype>.
#ifndef DBCORE_ASCII_H
#define DBCORE_ASCII_H

namespace ascii {

constexpr char CASE_OFFSET = 'a' - 'A';

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_alpha(char c) { return is_upper(c) || is_lower(c); }
// Letters, digits and '_': the characters of a field or function name.
constexpr bool is_name_char(char c) { return is_alpha(c) || is_digit(c) || c == '_'; }
// Blank and tab: what trimming and the blanks around a name skip.
constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }
// The white space of the C locale: blank, tab, line feed, vertical tab, form
// feed and carriage return.
constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr char to_upper(char c) { return is_lower(c) ? char(c - CASE_OFFSET) : c; }
constexpr char to_lower(char c) { return is_upper(c) ? char(c + CASE_OFFSET) : c; }

// Two zero-terminated texts equal but for the case of their ASCII letters.
constexpr bool iequal(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (to_upper(*a) != to_upper(*b)) return false;
  return *a == *b;
}

static_assert(to_upper('a') == 'A' && to_upper('z') == 'Z' && to_upper('{') == '{');
static_assert(to_lower('A') == 'a' && to_lower('Z') == 'z' && to_lower('@') == '@');
static_assert(!is_alpha(char(0xE9)) && to_upper(char(0xE9)) == char(0xE9));
static_assert(is_space('\v') && !is_space('\x0E') && !is_blank('\n'));

}  // namespace ascii

#endif  // DBCORE_ASCII_H
