#include "expr/lexer.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dbcore/ascii.h"
#include "dbcore/error.h"
#include "dbcore/memory.h"
#include "expr/dates.h"
#include "expr/engine.h"
#include "expr/parse_state.h"
#include "expr/parse_tables.h"
#include "table/dbf.h"
#include "table/dbf_field.h"

#ifdef _WIN32
// The Windows C library has no locale_t. There the one conversion below
// that takes a locale (a memo field's block number, decimal digits only)
// reads as in the C locale whatever the user's locale: strtol knows no
// locale-dependent digits.
namespace {
using locale_t = const void*;
constexpr int LC_ALL_MASK = 0;
locale_t newlocale(int, const char*, locale_t) { return nullptr; }
long strtol_l(const char* text, char** end, int base, locale_t) {
  return std::strtol(text, end, base);
}
}  // namespace
#endif

namespace {

constexpr int DATE_DIGITS = 8;  // "YYYYMMDD"
constexpr int MEMO_DIGITS = 10;

bool is_one_of(char c, const char* set) { return c != 0 && std::strchr(set, c) != nullptr; }

// One "C" locale for every number conversion, whatever setlocale has chosen.
locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
  return loc;
}

// Copies up to limit bytes of a field, stopping at a zero byte; terminated.
void copy_field_text(char* buffer, const uint8_t* field, int limit) {
  size_t n = limit > 0 ? size_t(limit) : 0;
  if (const void* zero = std::memchr(field, 0, n)) n = size_t(static_cast<const uint8_t*>(zero) - field);
  std::memcpy(buffer, field, n);
  buffer[n] = 0;
}

bool all_digits(const char* text, int n) {
  for (int i = 0; i < n; ++i)
    if (!ascii::is_digit(text[i])) return false;
  return true;
}

int digits_value(const char* text, int n) {
  int value = 0;
  for (int i = 0; i < n; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// Exponents beyond this are all alike: far past any double's range.
constexpr long EXPONENT_SATURATION = 100000;

// The decimal place of a number's first digit that is not 0 (1 for units, 0
// for tenths, -1 for hundredths) plus its exponent: positive for a number
// beyond the largest double, negative for one below the smallest. The number
// is [digits, end), as expr_strtod delimits it.
long decimal_place(const char* digits, const char* end) {
  const char* q = digits;
  long place = 0;
  bool nonzero = false;
  for (; q < end && ascii::is_digit(*q); ++q) {
    if (*q != '0') nonzero = true;
    if (nonzero) ++place;
  }
  if (q < end && *q == '.') {
    for (++q; q < end && ascii::is_digit(*q); ++q) {
      if (*q != '0') nonzero = true;
      if (!nonzero) --place;
    }
  }
  if (q < end) {  // the exponent: a letter, a sign perhaps, digits
    bool negative = *++q == '-';
    if (*q == '+' || *q == '-') ++q;
    long exponent = 0;
    for (; q < end; ++q)
      if (exponent < EXPONENT_SATURATION) exponent = exponent * 10 + (*q - '0');
    place += negative ? -exponent : exponent;
  }
  return place;
}

}  // namespace

const char* const logical_literals[2] = {".F.", ".T."};

double expr_strtod(const char* text, const char** end) {
  const char* p = text;
  while (ascii::is_space(*p)) ++p;
  const char* digits = (*p == '+' || *p == '-') ? p + 1 : p;
  if (!ascii::is_digit(digits[0]) && !(digits[0] == '.' && ascii::is_digit(digits[1]))) {
    *end = text;
    return 0;
  }
  // The extent strtod reads, decimal only: digits, a point and more digits,
  // an exponent when a digit follows its letter and sign. "0x1A" ends after
  // the 0 (strtod would read hexadecimal). Meanwhile the digits are taken as
  // one integer m, which may wrap when there are many; it is used only when
  // they are few.
  const char* q = digits;
  uint64_t m = 0;
  int significant = 0;  // digits from the first that is not 0
  for (; ascii::is_digit(*q); ++q) {
    m = m * 10 + uint64_t(*q - '0');
    if (significant || *q != '0') ++significant;
  }
  int fraction = 0;
  if (*q == '.') {
    for (++q; ascii::is_digit(*q); ++q, ++fraction) {
      m = m * 10 + uint64_t(*q - '0');
      if (significant || *q != '0') ++significant;
    }
  }
  bool exponent = false;
  if (*q == 'e' || *q == 'E') {
    const char* e = q + 1;
    if (*e == '+' || *e == '-') ++e;
    if (ascii::is_digit(*e)) {
      while (ascii::is_digit(*e)) ++e;
      q = e;
      exponent = true;
    }
  }
  *end = q;
  double value = 0;
  if (!exponent && significant <= 15 && fraction <= 22) {
    // Most numbers in tables are short decimals: at most 15 significant
    // digits and no exponent make the value m / 10^k with m below 2^53 and
    // 10^k exact (k at most 22), so one correctly rounded division gives the
    // correctly rounded value (measured on fields such as "  -1234.56":
    // 11 ns a field, against 20 ns through from_chars alone).
    static constexpr double POWERS[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    value = double(m) / POWERS[fraction];
  } else if (std::from_chars(digits, q, value, std::chars_format::general).ec ==
             std::errc::result_out_of_range) {
    // Rounded to infinity or to zero, as strtod gives them.
    value = decimal_place(digits, q) > 0 ? HUGE_VAL : 0.0;
  }
  return *p == '-' ? -value : value;
}

char* read_name(const char** cursor, char* buffer) {
  const char* p = *cursor;
  if (!ascii::is_name_char(*p)) return nullptr;
  int n = 0;
  for (; ascii::is_name_char(*p); ++p)
    if (n < NAME_LENGTH_MAX) buffer[n++] = ascii::to_upper(*p);
  buffer[n] = 0;
  *cursor = p;
  return buffer;
}

int match_keyword(const char* const* table, const char* text, int count) {
  for (int i = 0; i < count; ++i) {
    const char* e = table[i];
    const char* t = text;
    while (*e != 0 && *e == ascii::to_upper(*t)) {
      ++e;
      ++t;
    }
    if (*e == 0) return i;
  }
  return -1;
}

name_lookup find_name(const char* const* table, int count, const char* key) {
  int lo = 0;
  int hi = count;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (name_compare(table[mid], key) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  int found = (lo < count && name_compare(table[lo], key) == 0) ? 1 : 0;
  return {found, lo};
}

namespace {

// What the text gives at cursor, as read_operand reads it: a logical
// literal, a number, a name, a string literal, in that order of trial.
void scan_operand(const char* cursor, operand_token* t, char* name_buffer) {
  *t = {};
  int k = match_keyword(logical_literals, cursor, 2);
  if (k >= 0) {
    t->kind = OPERAND_LOGICAL;
    t->logical = uint8_t(k);
    t->end = 3;
    return;
  }
  if (is_one_of(*cursor, "+-.0123456789")) {
    const char* end = cursor;
    double number = expr_strtod(cursor, &end);
    // "1.AND.x": the point belongs to the operator. Only when something was
    // read does a byte before end belong to the text.
    if (end > cursor && end[-1] == '.' && is_one_of(*end, "AaOo")) --end;
    t->kind = OPERAND_NUMBER;
    t->number = number;
    t->end = uint32_t(end - cursor);
    return;
  }
  const char* p = cursor;
  if (read_name(&p, name_buffer) != nullptr) {
    t->kind = OPERAND_NAME;
    t->name = name_buffer;
    t->length = uint32_t(std::strlen(name_buffer));
    t->end = uint32_t(p - cursor);
    return;
  }
  char quote = *cursor;
  if (quote == '"' || quote == '\'') {
    const char* close = std::strchr(cursor + 1, quote);
    if (close == nullptr) {
      t->kind = OPERAND_UNCLOSED;
      return;
    }
    t->kind = OPERAND_STRING;
    t->first = 1;
    t->length = uint32_t(close - (cursor + 1));
    t->end = uint32_t(close + 1 - cursor);
    return;
  }
  t->kind = OPERAND_NONE;
}

}  // namespace

int read_operand(expr_engine& e) {
  parse_state& ps = e.parse;
  if (ps.after_operand) {
    if (ps.lenient_end) return 0;
    raise_code(ERR_OPERAND_AFTER_OPERAND);
  }
  expr_value* v = value_push(e);
  ps.op_top->count = int8_t(ps.op_top->count + 1);
  ps.after_operand = 1;

  operand_token scanned;
  char name[NAME_BUFFER_SIZE];
  const operand_token* t = lex_cache_operand(e, ps.cursor);
  if (t == nullptr) {
    scan_operand(ps.cursor, &scanned, name);
    lex_cache_store_operand(e, ps.cursor, scanned);
    t = &scanned;
  }
  switch (t->kind) {
    case OPERAND_LOGICAL:
      v->type = VT_LOGICAL;
      v->logical = t->logical;
      ps.cursor += t->end;
      return 1;
    case OPERAND_NUMBER:
      v->type = VT_NUMERIC;
      v->number = t->number;
      ps.cursor += t->end;
      return 1;
    case OPERAND_NAME: {
      char* copy = string_alloc_size(e, size_t(t->length) + 1);
      std::memcpy(copy, t->name, size_t(t->length) + 1);
      v->type = VT_NAME;
      v->name = copy;
      ps.cursor += t->end;
      return 1;
    }
    case OPERAND_STRING: {
      size_t n = t->length;
      char* copy = string_alloc_size(e, n + 1);
      std::memcpy(copy, ps.cursor + t->first, n);
      copy[n] = 0;
      v->type = VT_CHARACTER;
      v->text = {int16_t(n), copy};
      ps.cursor += t->end;
      return 1;
    }
    case OPERAND_UNCLOSED:
      raise_code(ERR_UNCLOSED_STRING);
    default:
      break;
  }
  if (!ps.lenient_end) raise_code(ERR_NO_OPERAND);
  value_pop(e);
  ps.op_top->count = int8_t(ps.op_top->count - 1);
  ps.after_operand = 0;
  return 0;
}

uint8_t* field_descriptor(table_handle* table, int16_t n) {
  if (table == nullptr) raise_code(ERR_NO_TABLE);
  uint8_t* d = dbf_field_descriptor(table, n);
  if (d == nullptr) raise_code(ERR_NO_FIELD);
  return d;
}

const expr_refused_field& expr_field_refused(const expr_engine& e) { return e.refused_field; }

const expr_refused_field& expr_field_refused() { return expr_default_engine().refused_field; }

namespace {
// Out of line: the field's name is decoded only for the record of a refusal.
[[noreturn]] [[gnu::noinline]] void refuse_field(expr_engine& e, table_handle* table, int16_t n) {
  dbf_field f = dbf_decode_field(field_descriptor(table, n));
  expr_refused_field& refused = e.refused_field;
  std::snprintf(refused.name, sizeof refused.name, "%.*s", int(f.name_length), f.name);
  refused.type = f.type;
  raise_code(ERR_FIELD_TYPE);
}
}  // namespace

int16_t field_index(expr_engine& e, table_handle* table, const char* name) {
  if (table == nullptr) raise_code(ERR_NO_TABLE);
  int16_t i = lex_cache_field(e, table, name);
  if (i >= 0) return i;
  i = dbf_find_field(table, name, std::strlen(name));
  if (i < 0) {
    std::snprintf(e.unknown_field, sizeof e.unknown_field, "%s", name);
    raise_code(ERR_NO_FIELD);
  }
  lex_cache_store_field(e, table, name, i);
  return i;
}

const char* expr_unknown_field(const expr_engine& e) { return e.unknown_field; }

const char* expr_unknown_field() { return expr_default_engine().unknown_field; }

expr_value* field_value(expr_engine& e, table_handle* table, int16_t n) {
  expr_value& field_scratch = e.field_scratch;
  dbf_field f = dbf_decode_field(field_descriptor(table, n));
  int length = f.length;
  const uint8_t* p = dbf_record(table) + f.offset;
  expr_value& v = field_scratch;
  v.type = VT_NONE;
  switch (f.type) {
    case 'C': {
      // The scratch's one text block is kept from field to field and taken
      // again by every text it can hold, so that evaluations on several
      // threads do not meet in the allocator's lock at every field read.
      if (e.field_block_size < length + 1) {
        field_scratch_free(e);
        e.field_block = static_cast<char*>(tagged_alloc(uint16_t(length + 1), TAG_FIELD_TEXT));
        e.field_block_size = uint16_t(length + 1);
      }
      char* block = e.field_block;
      std::memcpy(block, p, size_t(length));
      block[length] = 0;
      v.text = {int16_t(length), block};
      v.type = VT_CHARACTER;
      break;
    }
    case 'N': {
      char buffer[NUMBER_BUFFER_SIZE];
      copy_field_text(buffer, p, length < NUMBER_BUFFER_SIZE ? length : NUMBER_BUFFER_SIZE - 1);
      const char* end = nullptr;
      v.number = expr_strtod(buffer, &end);
      v.type = VT_NUMERIC;
      break;
    }
    case 'D': {
      char buffer[DATE_DIGITS + 1];
      copy_field_text(buffer, p, length < DATE_DIGITS ? length : DATE_DIGITS);
      int year = 0, month = 0, day = 0;
      if (all_digits(buffer, DATE_DIGITS)) {
        // What the scan below reads from eight digits, without its cost.
        year = digits_value(buffer, 4);
        month = digits_value(buffer + 4, 2);
        day = digits_value(buffer + 6, 2);
      } else if (std::sscanf(buffer, "%4d%2d%2d", &year, &month, &day) != 3) {
        year = month = day = 0;
      }
      v.day = date_to_daynum(year, month & 0xFF, day & 0xFF);
      v.type = VT_DATE;
      break;
    }
    case 'L':
      v.logical = (length > 0 && is_one_of(char(p[0]), "yYtT")) ? 1 : 0;
      v.type = VT_LOGICAL;
      break;
    case 'M': {
      char buffer[MEMO_DIGITS + 1];
      copy_field_text(buffer, p, length < MEMO_DIGITS ? length : MEMO_DIGITS);
      v.memo = int32_t(strtol_l(buffer, nullptr, 10, c_locale()));
      v.type = VT_MEMO;
      break;
    }
    default:
      refuse_field(e, table, n);
  }
  return &field_scratch;
}

expr_value* field_value(table_handle* table, int16_t n) {
  return field_value(expr_default_engine(), table, n);
}

void field_scratch_free(expr_engine& e) {
  if (e.field_block) xfree(e.field_block);
  e.field_block = nullptr;
  e.field_block_size = 0;
  e.field_scratch.type = VT_NONE;
}

void field_scratch_free() { field_scratch_free(expr_default_engine()); }

void resolve_name(expr_engine& e, expr_value* entry) {
  char* name = entry->name;
  int16_t n = field_index(e, e.table, name);
  expr_value value = *field_value(e, e.table, n);
  // The name's bytes are given back first, so a field text read right after
  // its name takes the name's place in the string space.
  string_release(e, name);
  if (value.type == VT_CHARACTER) {
    int16_t length = value.text.length;
    char* copy = string_alloc_size(e, size_t(length) + 1);
    std::memcpy(copy, value.text.text, size_t(length));
    copy[length] = 0;
    value.text.text = copy;
  }
  *entry = value;
}
