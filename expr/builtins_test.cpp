// The built-in functions as expressions use them: each case is an expression
// text and the value (or error code) it must give.
#include <algorithm>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "dbcore/error.h"
#include "dbcore/memory.h"
#include "dbcore/platform.h"
#include "expr/builtins.h"
#include "expr/dates.h"
#include "expr/expr_test_support.h"
#include "expr/parse_tables.h"
#include "expr/parser.h"
#include "expr/result.h"
#include "table/dbf.h"
#include "testsupport/test_support.h"

namespace {

using exprtest::describe;
using exprtest::evaluate;
using exprtest::expect_errors;
using exprtest::expect_logicals;
using exprtest::expect_numbers;
using exprtest::expect_texts;
using exprtest::outcome;

// Runs the built-in functions by evaluating expression texts, so parser, argument check and
// behaviour are exercised together. An evaluation comes back as an outcome holding the error code,
// type, value and stack depth, and the table helpers compare whole lists of texts with it. Where
// the value alone is not enough, a test reads the outcome itself, for a sign bit, the exact bits
// of a double or the depth. The dispatch tests build their calls from the signature rows by
// function number. The table tests share one open table whose current record stays where dbf_goto
// left it, so the order of moves and checks within such a test matters.
constexpr error_code NO_ERROR = 0;

// ---- Character functions ------------------------------------------------------

TEST(BuiltinText, PositionsAreLimitedToTheText) {
  // Positions count from 1 and lose their fraction, so 2.9 and 1.9 act as 2 and 1. STUFF with
  // start 0 works as if it were 1, a start past the end appends (9 in a text of 3 gives abcX), and
  // a negative count removes nothing.
  expect_texts({
      {"SUBSTR('abcde', 2, 3)", "bcd"},
      {"SUBSTR('abcde', 4)", "de"},
      {"SUBSTR('abcde', 1)", "abcde"},
      {"SUBSTR('abcde', 6)", ""},
      {"SUBSTR('abcde', 9, 2)", ""},
      {"SUBSTR('abcde', 2, -1)", ""},
      {"SUBSTR('abcde', 2, 0)", ""},
      {"SUBSTR('abcde', 2, 99)", "bcde"},
      {"SUBSTR('abcde', 2.9, 1.9)", "b"},
      {"SUBSTR('abcde', 65538, 1)", "b"},  // 16 bits: 65538 is 2
      {"LEFT('abc', 5)", "abc"},
      {"LEFT('abc', 3)", "abc"},
      {"LEFT('abc', 2)", "ab"},
      {"LEFT('abc', 0)", ""},
      {"LEFT('abc', -2)", ""},
      {"RIGHT('abc', 2)", "bc"},
      {"RIGHT('abc', 9)", "abc"},
      {"RIGHT('abc', 0)", ""},
      {"RIGHT('abc', -3)", ""},
      {"STUFF('abcdef', 2, 3, 'XY')", "aXYef"},
      {"STUFF('abc', 0, 1, 'X')", "Xbc"},
      {"STUFF('abc', -40000, 1, 'X')", "abcX"},  // -40000 is 25536 in 16 bits
      {"STUFF('abc', 9, 2, 'X')", "abcX"},
      {"STUFF('abc', 2, 0, 'XY')", "aXYbc"},
      {"STUFF('abc', 2, -5, 'X')", "aXbc"},
      {"STUFF('abc', 1, 99, '')", ""},
      {"STUFF('', 1, 1, 'ab')", "ab"},
  });
  // A start below 1 is an error for SUBSTR even when the text is empty, whereas a start past the
  // end gives an empty text. LEFT and RIGHT differ: a zero or negative length is simply empty
  // there.
  expect_errors({
      {"SUBSTR('abcde', 0)", ERR_BUILTIN_SUBSTR_START},
      {"SUBSTR('abcde', -1, 2)", ERR_BUILTIN_SUBSTR_START},
      {"SUBSTR('', 0, 1)", ERR_BUILTIN_SUBSTR_START},
  });
}

TEST(BuiltinText, ViewsAndInPlaceResultsLeaveTheArgumentTextIntact) {
  // The parts come from texts that later parts read again; a function that
  // wrote into its argument would change them.
  expect_texts({
      {"LEFT('abcdef', 2) + SUBSTR('abcdef', 3, 2) + RIGHT('abcdef', 2)", "abcdef"},
      {"UPPER(LEFT('abc', 2)) + 'c'", "ABc"},
      {"TRIM(LEFT('ab  cd', 4)) + '|'", "ab|"},
  });
  // The four characters 99+1 are followed in storage by xx. The nested parse must end at the
  // length of the part, giving 100, and not run on to the end of the literal.
  expect_logicals({{"EVAL(SUBSTR('99+1xx', 1, 4)) = 100", true}});
}

TEST(BuiltinText, Trimming) {
  // Trailing blanks, tabs and NULs go, but LTRIM stops at a leading NUL. The expected text for
  // that case needs an explicit length of 3, since a C string would end before its first
  // character. In the last case a third blank follows the two-character part in storage and must
  // not be reached.
  expect_texts({
      {"TRIM('ab  ' + CHR(9) + ' ')", "ab"},
      {"RTRIM('ab  ' + CHR(9) + ' ')", "ab"},
      {"TRIM('   ')", ""},
      {"TRIM('')", ""},
      {"TRIM('ab' + CHR(0) + ' ' + CHR(0))", "ab"},
      {"TRIM(' a b ')", " a b"},
      {"LTRIM(' ' + CHR(9) + 'ab ')", "ab "},
      {"LTRIM('   ')", ""},
      {"LTRIM(CHR(0) + ' a')", std::string("\0 a", 3)},
      {"LTRIM(LEFT('   x', 2)) + '|'", "|"},
  });
}

TEST(BuiltinText, TrimAndRtrimGiveTheSameText) {
  // The behaviour table gives both names fn_trim. These cases hold the pair together should one of
  // them ever get a function of its own.
  expect_logicals({
      {"TRIM('ab  ' + CHR(9) + ' ') == RTRIM('ab  ' + CHR(9) + ' ')", true},
      {"TRIM('ab' + CHR(0) + ' ' + CHR(0)) == RTRIM('ab' + CHR(0) + ' ' + CHR(0))", true},
      {"TRIM(' a b ') == RTRIM(' a b ')", true},
      {"TRIM('   ') == RTRIM('   ')", true},
      {"TRIM('') == RTRIM('')", true},
      {"TRIM(LEFT('ab  cd', 4)) == RTRIM(LEFT('ab  cd', 4))", true},
      {"TRIM(SPACE(30) + 'x' + SPACE(30)) == RTRIM(SPACE(30) + 'x' + SPACE(30))", true},
  });
}

TEST(BuiltinText, SearchAndCodes) {
  // An empty search text is found nowhere, not even in an empty text. CHR keeps the low 8 bits of
  // the truncated number: -1 gives 255, 256 gives 0. Texts go by length, so AT finds a NUL at
  // position 2, and SPAN stops at a NUL only because it is not in the set.
  expect_numbers({
      {"AT('b', 'abcb')", 2},
      {"AT('c', 'abc')", 3},
      {"AT('bc', 'abcbc')", 2},
      {"AT('B', 'abc')", 0},
      {"AT('abcd', 'abc')", 0},
      {"AT('', 'abc')", 0},
      {"AT('', '')", 0},
      {"AT(CHR(0), 'a' + CHR(0))", 2},
      {"ASC('')", 0},
      {"ASC('A')", 65},
      {"ASC(CHR(200))", 200},
      {"ASC(CHR(-1))", 255},
      {"ASC(CHR(256))", 0},
      {"ASC(CHR(65.9))", 65},
      {"LEN(CHR(0))", 1},
      {"LEN('')", 0},
      {"LEN('abc  ')", 5},
      {"SPAN('abcx', 'cba')", 3},
      {"SPAN('abc', '')", 0},
      {"SPAN('', 'a')", 0},
      {"SPAN('aa' + CHR(0) + 'aa', 'a')", 2},
  });
  // The NUL needs the counted std::string constructor, because a plain literal would be taken as
  // an empty text.
  expect_texts({{"CHR(65.9)", "A"}, {"CHR(0)", std::string(1, '\0')}, {"CHR(-1)", "\xff"}});
  expect_errors({{"AT(1, 'abc')", ERR_WRONG_TYPE},
                 {"AT(.T., 'abc')", ERR_WRONG_TYPE},
                 {"AT('a', 1)", ERR_WRONG_TYPE}});
}

TEST(BuiltinText, CharacterClassesAreAsciiOnly) {
  // The refused characters are the direct neighbours of the ranges: @ and [ around A to Z, ` and {
  // around a to z, / and : around the digits. An off-by-one bound would let one of them in. Just
  // the first character decides, so 'a1' is alphabetic and '1a' is not.
  expect_logicals({
      {"ISALPHA('a1')", true},  {"ISALPHA('Z')", true},   {"ISALPHA('1a')", false},
      {"ISALPHA('@')", false},  {"ISALPHA('[')", false},  {"ISALPHA('`')", false},
      {"ISALPHA('{')", false},  {"ISALPHA('')", false},   {"ISDIGIT('0')", true},
      {"ISDIGIT('9x')", true},  {"ISDIGIT('/')", false},  {"ISDIGIT(':')", false},
      {"ISDIGIT('')", false},   {"ISLOWER('a')", true},   {"ISLOWER('z')", true},
      {"ISLOWER('A')", false},  {"ISLOWER('')", false},   {"ISUPPER('A')", true},
      {"ISUPPER('Z')", true},   {"ISUPPER('a')", false},  {"ISUPPER('')", false},
  });
  // Codes from 128 up are letters in some single-byte character sets, so a test that followed the
  // user's locale, or a sign-extended char, could answer true here.
  for (int code = 128; code < 256; ++code) {
    for (const char* fn : {"ISALPHA", "ISDIGIT", "ISLOWER", "ISUPPER"}) {
      std::string expression = std::string(fn) + "(CHR(" + std::to_string(code) + "))";
      outcome o = evaluate(expression);
      ASSERT_EQ(o.type, VT_LOGICAL) << expression;
      EXPECT_EQ(o.logical, 0) << expression;
    }
  }
}

TEST(BuiltinText, CaseChangesCopyTheText) {
  // The characters beside the letter ranges stay as they are, and so do bytes 225 and 193, which
  // are an upper and lower case pair in Latin-1. Case changes are limited to ASCII.
  expect_texts({
      {"UPPER('aBc1')", "ABC1"},
      {"LOWER('aBc1')", "abc1"},
      {"UPPER('az{`@[')", "AZ{`@["},
      {"LOWER('AZ{`@[')", "az{`@["},
      {"UPPER(CHR(225)) + LOWER(CHR(193))", "\xe1\xc1"},
      {"UPPER('')", ""},
  });
}

TEST(BuiltinText, NewTextsAndTheirLimits) {
  // An empty text repeated gives an empty text whatever the count, even a negative one; the same
  // negative count with a text that has characters is refused below.
  expect_texts({
      {"REPLICATE('ab', 3)", "ababab"},
      {"REPLICATE('ab', 0)", ""},
      {"REPLICATE('', -5)", ""},
      {"REPLICATE('', 30000)", ""},
      {"SPACE(3)", "   "},
      {"SPACE(0)", ""},
      {"SPACE(2.9)", "  "},
  });
  // Together with the failing cases these bracket the room in the string space: 450 characters
  // fit, 600 do not.
  expect_numbers({{"LEN(REPLICATE('x', 400))", 400}, {"LEN(SPACE(450))", 450}});
  // A negative length is reported as a full string space, not as an empty text. In the STUFF case
  // each text of 300 would fit alone, but not the two together.
  expect_errors({
      {"REPLICATE('ab', -1)", ERR_STRING_SPACE_FULL},
      {"REPLICATE('ab', 40000)", ERR_STRING_SPACE_FULL},  // 40000 is -25536 in 16 bits
      // 40000 characters: more than a text holds
      {"REPLICATE('ab', 20000)", ERR_STRING_SPACE_FULL},
      {"REPLICATE('x', 600)", ERR_STRING_SPACE_FULL},
      {"SPACE(-1)", ERR_STRING_SPACE_FULL},
      {"SPACE(600)", ERR_STRING_SPACE_FULL},
      {"STUFF(SPACE(300), 1, 0, SPACE(300))", ERR_STRING_SPACE_FULL},
  });
}

// ---- Numeric functions --------------------------------------------------------

TEST(BuiltinNumber, Arithmetic) {
  // INT cuts towards zero without passing through an integer type, so 1e300 survives. MOD takes
  // the sign of its first argument. ROUND is floor(x + 0.5) on the scaled value, so halves go up:
  // -2.5 gives floor(-2.0) = -2, but -2.6 gives floor(-2.1) = -3. With 400 places the scale
  // overflows and x is kept; with -400 it underflows to 0 and so does the result.
  expect_numbers({
      {"ABS(-3.5)", 3.5},
      {"ABS(3.5)", 3.5},
      {"INT(2.9)", 2},
      {"INT(-2.9)", -2},
      {"INT(-2.7)", -2},
      {"INT(1e300)", 1e300},
      {"MAX(1, 2)", 2},
      {"MAX(2, 1)", 2},
      {"MIN(1, 2)", 1},
      {"MIN(2, 1)", 1},
      {"MOD(7, 3)", 1},
      {"MOD(-7, 3)", -1},
      {"MOD(7, -3)", 1},
      {"MOD(7, 0)", 0},
      {"MOD(7.5, 2)", 1.5},
      {"ROUND(2.4, 0)", 2},
      {"ROUND(-2.4, 0)", -2},
      {"ROUND(2.5, 0)", 3},
      {"ROUND(-2.5, 0)", -2},
      {"ROUND(-2.6, 0)", -3},
      {"ROUND(5.25, 400)", 5.25},  // more places than a double holds
      {"ROUND(5.25, -400)", 0},
  });
  // ROUND scales by e^(n ln 10): exact to within the precision of the scale.
  struct near_case {
    const char* expression;
    double expected;
  };
  // Places need not be whole. For ROUND(1234, -2.5) the scale is about 0.0031623, the scaled value
  // 3.902 becomes 4 after adding a half and taking the floor, and 4 divided by the scale is
  // 1264.911.
  for (const near_case& c : {near_case{"ROUND(1.25, 1)", 1.3}, near_case{"ROUND(123.45, -1)", 120},
                             near_case{"ROUND(123.456, 2)", 123.46},
                             near_case{"ROUND(1234, -2.5)", 1264.9110640673517}}) {
    outcome o = evaluate(c.expression);
    ASSERT_EQ(o.type, VT_NUMERIC) << c.expression;
    // The tolerance is relative, about 1.2e-12 for 120, so an expected value of 0 added to this
    // list would leave no slack.
    EXPECT_NEAR(o.number, c.expected, std::fabs(c.expected) * 1e-14) << c.expression;
  }
}

TEST(BuiltinNumber, MaxAndMinKeepTheFirstOnATie) {
  // -0 and 0 are equal, so the sign bit shows which argument was kept.
  outcome o = evaluate("MAX(-0, 0)");
  ASSERT_EQ(o.type, VT_NUMERIC);
  EXPECT_TRUE(std::signbit(o.number));
  // Neither function replaces the first argument unless the second is strictly greater or smaller,
  // so here the positive zero stays.
  o = evaluate("MIN(0, -0)");
  EXPECT_FALSE(std::signbit(o.number));
  // fn_max and fn_min read the number of both entries without looking at the type, so a text or
  // date in either place must be refused before they run.
  expect_errors({{"MAX('a', 1)", 0x4002}, {"MIN(1, CTOD('1/1/88'))", 0x4002}});
}

TEST(BuiltinNumber, ValReadsTheLeadingDecimalNumber) {
  // Reading stops at the first character that cannot continue a decimal number: an exponent mark
  // without digits is left unread (1e gives 1), and a blank after the sign means no number.
  // Overflow is turned from infinity into the largest double with its sign. In the last case the
  // part must be terminated after two digits, or 1234 would be read.
  expect_numbers({
      {"VAL('  -12.5abc')", -12.5},
      {"VAL(CHR(9) + '3')", 3},
      {"VAL('abc')", 0},
      {"VAL('')", 0},
      {"VAL('+7')", 7},
      {"VAL('.5')", 0.5},
      {"VAL('5.')", 5},
      {"VAL('1e3')", 1000},
      {"VAL('1.5E-2x')", 0.015},
      {"VAL('1e')", 1},
      {"VAL('1e+')", 1},
      {"VAL('- 1')", 0},
      {"VAL('0x10')", 0},
      {"VAL('inf')", 0},
      {"VAL('Info')", 0},
      {"VAL('nan')", 0},
      {"VAL('1e999')", DBL_MAX},
      {"VAL('-1e999')", -DBL_MAX},
      {"VAL('0.000001e-999999999999')", 0},
      {"VAL('1e-999')", 0},
      {"VAL('12' + CHR(0) + '34')", 12},
      {"VAL(LEFT('1234', 2))", 12},
  });
}

// VAL as it read numbers before it used the one number reader, kept to
// compare with: every text must give the same double, bit for bit.
double previous_val(const char* p) {
  // The blanks are spelled out as the space and the codes from tab to carriage return, so the
  // result does not depend on the locale.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (space(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // The number is handed on without its sign because std::from_chars takes no leading plus; the
  // sign is put back at the end.
  const char* start = p;
  // Decimal position of the first nonzero digit, the value being 0.d... times ten to this power:
  // 123.4 gives 3, 0.001 gives -2. It serves only to tell overflow from underflow when the
  // conversion reports a result out of range.
  long magnitude = 0;
  bool seen_nonzero = false;
  int digits = 0;
  for (; digit(*p); ++p, ++digits) {
    if (*p != '0') seen_nonzero = true;
    if (seen_nonzero) ++magnitude;
  }
  if (*p == '.') {
    for (++p; digit(*p); ++p, ++digits) {
      if (*p != '0') seen_nonzero = true;
      if (!seen_nonzero) --magnitude;
    }
  }
  // Leaves before the conversion, which would otherwise accept words such as inf and nan. A lone
  // minus thus gives positive zero.
  if (digits == 0) return 0;
  if (*p == 'e' || *p == 'E') {
    // Looks ahead with a second pointer and moves p only once an exponent digit is found, so for
    // 1e+ the number ends before the e.
    const char* q = p + 1;
    bool exponent_negative = false;
    if (*q == '+' || *q == '-') {
      exponent_negative = *q == '-';
      ++q;
    }
    if (digit(*q)) {
      // Digits stop being added once the value reaches 100000, which keeps it below a million and
      // clear of overflow in a 32-bit long. The remaining digits are still skipped, so
      // 999999999999 counts as 999999.
      long exponent = 0;
      for (; digit(*q); ++q)
        if (exponent < 100000) exponent = exponent * 10 + (*q - '0');
      magnitude += exponent_negative ? -exponent : exponent;
      p = q;
    }
  }
  double value = 0;
  std::from_chars_result r = std::from_chars(start, p, value, std::chars_format::general);
  // std::from_chars leaves the value untouched when the result is out of range and does not say in
  // which direction. For 1e999 the magnitude is 1 + 999, so the largest double is taken; for
  // 1e-999 it is negative, so 0 is.
  if (r.ec == std::errc::result_out_of_range) value = magnitude > 0 ? DBL_MAX : 0.0;
  return negative ? -value : value;
}

TEST(BuiltinNumber, ValReadsAsItDidBefore) {
  // A fixed seed repeats the same texts on each run. Numbers are drawn by remainder because the
  // sequence of std::mt19937 is set by the C++ standard, while the results of the standard
  // distributions differ between libraries.
  std::mt19937 rng(29);
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  // Empty entries listed twice come up twice as often, so that many texts start plainly.
  const char* blanks[] = {"", "", " ", "\t", "\n\v\f\r "};
  const char* signs[] = {"", "", "+", "-", "-+"};
  const char* tails[] = {"", "", " 1", "x", "e", "E-", ".", "0x1", "Info"};
  for (int i = 0; i < 20000; ++i) {
    std::string t = blanks[pick(5)];
    t += signs[pick(5)];
    if (pick(6) == 0) t += std::string(pick(20), '0');
    // One time in five the run may have up to 29 digits, more than a double can tell apart, so
    // rounding is compared too; otherwise it has at most 6.
    for (int d = int(pick(pick(5) == 0 ? 30 : 7)); d > 0; --d) t += char('0' + pick(10));
    if (pick(3) != 0) {
      t += '.';
      for (int d = int(pick(pick(5) == 0 ? 30 : 7)); d > 0; --d) t += char('0' + pick(10));
    }
    if (pick(3) == 0) {
      t += pick(2) ? 'e' : 'E';
      // Picks from the first four signs only, leaving out "-+", so the exponent stays readable.
      t += signs[pick(4)];
      // Two thirds of the exponents lie between 290 and 339, where doubles overflow near 308 and,
      // with a minus, fade into subnormals and then 0.
      t += std::to_string(pick(3) == 0 ? pick(10) : 290 + pick(50));
    }
    t += tails[pick(9)];
    outcome o = evaluate("VAL('" + t + "')");
    ASSERT_EQ(o.code, NO_ERROR) << t;
    double before = previous_val(t.c_str());
    // Compares the bytes because == would take -0 and 0 for the same number.
    ASSERT_EQ(std::memcmp(&o.number, &before, sizeof before), 0)
        << "'" << t << "' " << o.number << " " << before;
  }
}

// ---- Date functions -----------------------------------------------------------

TEST(BuiltinDate, ConversionsAndParts) {
  // Both '  /  /  ' and '0/0/0' give the blank date, which DTOC writes with blanks and DTOS with
  // eight zeros. The two sums around the end of February check the century rule: 2000 has a 29th,
  // 1900 has not.
  expect_texts({
      {"DTOC(CTOD('1/2/88'))", "01/02/1988"},
      {"DTOS(CTOD('1/2/88'))", "19880102"},
      {"DTOC(CTOD('  /  /  '))", "  /  /    "},
      {"DTOS(CTOD('0/0/0'))", "00000000"},
      {"DTOC(CTOD('2/28/2000') + 1)", "02/29/2000"},
      {"DTOC(CTOD('2/28/1900') + 1)", "03/01/1900"},
      {"CDOW(CTOD('1/1/88'))", "Friday"},
      {"CDOW(CTOD('1/1/2000'))", "Saturday"},
      {"CDOW(CTOD('0/0/0'))", "Unknown"},
      {"CMONTH(CTOD('12/25/90'))", "December"},
      {"CMONTH(CTOD('1/25/90'))", "January"},
      {"CMONTH(CTOD('0/0/0'))", "Unknown"},
  });
  // Days of the week count from Sunday as 1 to Saturday as 7, with 0 kept for the blank date. The
  // difference of 36523 days runs from the first day of 1900 to the last of 1999.
  expect_numbers({
      {"DOW(CTOD('1/1/88'))", 6},
      {"DOW(CTOD('1/3/88'))", 1},
      {"DOW(CTOD('1/2/88'))", 7},
      {"DOW(CTOD('0/0/0'))", 0},
      {"DAY(CTOD('2/29/2000'))", 29},
      {"MONTH(CTOD('2/29/2000'))", 2},
      {"YEAR(CTOD('2/29/2000'))", 2000},
      {"DAY(CTOD('0/0/0'))", 0},
      {"MONTH(CTOD('0/0/0'))", 0},
      {"YEAR(CTOD('0/0/0'))", 0},
      {"YEAR(CTOD('1/2/88'))", 1988},
      {"CTOD('12/31/1999') - CTOD('1/1/1900')", 730549 - 694026},
  });
  // An empty text is an error, unlike a date text whose parts are blank: the two slashes are
  // required.
  expect_errors({{"CTOD('1-2-88')", ERR_DATE_TEXT},
                 {"CTOD('1/2')", ERR_DATE_TEXT},
                 {"CTOD('')", ERR_DATE_TEXT},
                 {"DAY(1)", ERR_WRONG_TYPE},
                 {"DTOC('1/2/88')", ERR_WRONG_TYPE}});
}

TEST(BuiltinDate, TodayAndNow) {
  local_date today = plat_today();
  outcome o = evaluate("DATE()");
  ASSERT_EQ(o.type, VT_DATE);
  EXPECT_EQ(o.day, date_to_daynum(today.year, today.month, today.day));
  EXPECT_EQ(o.depth, 1);

  // The clock is read on both sides of the call, so the answer only has to lie between the two
  // readings and a second that ticks over in between does no harm.
  local_time before = plat_now();
  o = evaluate("TIME()");
  local_time after = plat_now();
  ASSERT_EQ(o.type, VT_CHARACTER);
  // Stops the test on another length, since the lines below index and cut the text at fixed
  // places.
  ASSERT_EQ(o.text.size(), 8u);
  EXPECT_EQ(o.text[2], ':');
  EXPECT_EQ(o.text[5], ':');
  int seconds = std::stoi(o.text.substr(0, 2)) * 3600 + std::stoi(o.text.substr(3, 2)) * 60 +
                std::stoi(o.text.substr(6, 2));
  int low = before.hour * 3600 + before.minute * 60 + before.second;
  int high = after.hour * 3600 + after.minute * 60 + after.second;
  if (low <= high) {  // not across midnight
    EXPECT_GE(seconds, low);
    EXPECT_LE(seconds, high);
  }
}

// ---- STR ----------------------------------------------------------------------

TEST(BuiltinStr, FormatsAndDefaults) {
  // Halves go away from zero here, -1.5 to -2, unlike in ROUND. A number wider than its field is
  // written in full (100000 in width 3), a negative width pads on the right, and negative decimals
  // count as none, so 1234.5 becomes 1235.
  expect_texts({
      {"STR(123)", "       123"},
      {"STR(-1.5)", "        -2"},
      {"STR(1.5)", "         2"},
      {"STR(3.14159, 6, 2)", "  3.14"},
      {"STR(0.5, 4, 1)", " 0.5"},
      {"STR(0.125, 5, 2)", " 0.13"},
      {"STR(100000, 3)", "100000"},
      {"STR(12, 0)", "12"},
      {"STR(12, -5)", "12   "},
      {"STR(1234.5, 8, -2)", "    1235"},
      {"STR(7, 65539)", "  7"},  // 65539 is 3 in 16 bits
      // A negative zero is written with its sign, like any negative number.
      {"STR(-0, 3)", " -0"},
      {"STR(-VAL('abc'), 5, 2)", "-0.00"},
      {"STR(-0.4, 3)", " -0"},
      {"STR(0, 3)", "  0"},
  });
  expect_errors({{"STR(1, 600)", ERR_STRING_SPACE_FULL},
                 {"STR('1')", ERR_WRONG_TYPE},
                 {"STR(1, 2, 3, 4)", ERR_WRONG_TYPE}});
}

// ---- Choice, EVAL and TYPE ----------------------------------------------------

TEST(BuiltinEval, IifCopiesTheChosenArgument) {
  // The whole entry is copied, so the result takes the type of the chosen argument and the two
  // choices need not agree in type.
  expect_numbers({{"IIF(.T., 1, 'x')", 1}, {"IIF(1 = 1, 2, 3) + 1", 3}});
  expect_texts({{"IIF(.F., 1, 'x')", "x"}});
  outcome o = evaluate("IIF(.F., 1, CTOD('1/2/88'))");
  ASSERT_EQ(o.type, VT_DATE);
  EXPECT_EQ(o.day, 726168);
  // Both choices are evaluated before the choice is made.
  expect_errors({{"IIF(.T., 1, 1 / 0)", ERR_DIVIDE_BY_ZERO}, {"IIF(1, 2, 3)", ERR_WRONG_TYPE}});
}

TEST(BuiltinEval, EvalGivesTheValueOfItsText) {
  // The nested run works above the entries already on the value stack. In 1 + EVAL('2') * 3 the
  // waiting 1 must still be in place when the call returns, or the sum would not be 7.
  expect_numbers({
      {"EVAL('2*3')", 6},
      {"EVAL(LEFT('1+23', 3))", 3},
      {"EVAL('EVAL(\"1+1\") * 2')", 4},
      {"1 + EVAL('2') * 3", 7},
      {"LEN(EVAL(\"'abc'\"))", 3},
  });
  expect_texts({{"EVAL(\"'a' + 'b'\") + 'c'", "abc"}});
  // EVAL lets the errors of its text pass through unchanged, where TYPE would answer "U".
  expect_errors({
      {"EVAL('1 2')", ERR_OPERAND_AFTER_OPERAND},
      {"EVAL('1 +')", ERR_MISSING_OPERAND},
      {"EVAL('NAME, AGE')", ERR_OPERAND_AFTER_OPERAND},
      {"EVAL('EXP(1)')", ERR_BUILTIN_NOT_PROVIDED},
      {"EVAL('') + 1", ERR_WRONG_TYPE},  // an empty text has no value
  });
  outcome o = evaluate("EVAL('   ')");
  // Blank text is no error: the call still leaves its one entry, only without a value. Using that
  // entry in a sum is what fails.
  EXPECT_EQ(o.code, NO_ERROR);
  EXPECT_EQ(o.type, VT_NONE);
  EXPECT_EQ(o.depth, 1);
}

TEST(BuiltinEval, TypeNamesTheTypeAndCatchesEveryError) {
  // Errors raised while running count as well as those of parsing, as 1/0 and the oversized
  // REPLICATE show. A TYPE inside a TYPE gives "C", because its answer is itself a text. The last
  // case checks that evaluation goes on properly after a caught error.
  expect_texts({
      {"TYPE('1+1')", "N"},
      {"TYPE('DATE()')", "D"},
      {"TYPE('.T.')", "L"},
      {"TYPE(\"'a'\")", "C"},
      {"TYPE('TYPE(\"1\")')", "C"},
      {"TYPE('1+')", "U"},
      {"TYPE('1 2')", "U"},
      {"TYPE('NOSUCH')", "U"},  // no current table
      {"TYPE('EXP(1)')", "U"},
      {"TYPE('1/0')", "U"},
      {"TYPE('EVAL(\"1 2\")')", "U"},
      {"TYPE('REPLICATE(\"x\", 600)')", "U"},
      {"TYPE('')", "U"},
      {"TYPE('  ')", "U"},
      {"TYPE('1+') + TYPE('2') + TYPE('')", "UNU"},
  });
}

TEST(BuiltinEval, TheCallLeavesExactlyOneEntry) {
  // The unclosed parentheses make the nested parse fail with work pending, the case where entries
  // could be left behind on the stack.
  for (const char* expression :
       {"TYPE('1+1')", "TYPE('1 2')", "TYPE('(((1')", "EVAL('2*3')", "EVAL('((1+2)*(3+4))')",
        "DATE()", "TIME()", "RECNO()", "STUFF('abc', 1, 1, 'x')"}) {
    outcome o = evaluate(expression);
    EXPECT_EQ(o.code, NO_ERROR) << expression;
    EXPECT_EQ(o.depth, 1) << expression;
  }
  // After a failed nested run the outer expression goes on over the right
  // entries: the left operand of "+" is still where it was.
  expect_numbers({{"10 + LEN(TYPE('1 2') + TYPE('2'))", 12},
                  {"IIF(TYPE('1+') = 'U', 5, 6) * 2", 10}});
}

// ---- Dispatch -----------------------------------------------------------------

// A call of fn with its required arguments, each a literal its mask admits.
std::string call_with_required_arguments(int fn) {
  const signature_row& row = function_signature(fn);
  std::string text = std::string(function_names[fn]) + "(";
  for (int pos = 0; pos < SIGNATURE_ARGS; ++pos) {
    // The pattern holds two bits for each argument, the first argument lowest: 1 means required, 0
    // means no more arguments. A pattern of binary 0101 therefore yields two arguments.
    if (((row.pattern >> (2 * pos)) & 0x3) != 0x1) break;
    uint8_t mask = row.masks[pos];
    if (pos > 0) text += ", ";
    // The first type the mask admits in this order wins, so an argument that may be a number or a
    // date gets 1.
    text += (mask & VT_NUMERIC) ? "1" : (mask & VT_CHARACTER) ? "'a'" : (mask & VT_DATE) ? "DATE()" : ".T.";
  }
  return text + ")";
}

// The functions an expression can call; the parser knows more names, which
// are refused.
const std::set<std::string> PROVIDED_FUNCTIONS = {
    "ABS",     "ASC",      "AT",      "CDOW",    "CHR",       "CMONTH",  "CTOD",
    "DATE",    "DAY",      "DELETED", "DOW",     "DTOC",      "DTOS",    "EVAL",
    "FIELD",   "GETENV",   "IIF",     "INT",     "ISALPHA",   "ISCOLOR", "ISDIGIT",
    "ISLOWER", "ISUPPER",  "LEFT",    "LEN",     "LOWER",     "LTRIM",   "MAX",
    "MIN",     "MOD",      "MONTH",   "RECCOUNT", "RECNO",    "RECSIZE", "REPLICATE",
    "RIGHT",   "ROUND",    "RTRIM",   "SPACE",   "SPAN",      "STR",     "STUFF",
    "SUBSTR",  "TIME",     "TRIM",    "TYPE",    "UPPER",     "VAL",     "YEAR",
};

TEST(BuiltinDispatch, OnlyTheProvidedFunctionsRunTheOthersRefuseAfterTheirArgumentsAreChecked) {
  // The loop below goes by function number and would never meet a name in the set that is no
  // function; function_number gives a negative number for such a name.
  for (const std::string& name : PROVIDED_FUNCTIONS)
    EXPECT_GE(function_number(name.c_str()), 0) << name << " is no function name";
  for (int fn = 0; fn < FUNCTION_COUNT; ++fn) {
    std::string call = call_with_required_arguments(fn);
    error_code code = evaluate(call).code;
    if (PROVIDED_FUNCTIONS.count(function_names[fn]) != 0) {
      // A provided function may still fail for reasons of its own, as its arguments are chosen by
      // type and not by meaning, so only the code for a function that is not provided is ruled
      // out.
      EXPECT_NE(code, 0x4010) << call;
    } else {
      EXPECT_EQ(code, 0x4010) << call;
    }
  }
  // EXP('1') reports the wrong type and not the missing behaviour, which shows that the arguments
  // are checked before the function is called.
  expect_errors({{"EXP(1)", 0x4010}, {"LOG(10)", 0x4010}, {"SQRT(4)", 0x4010},
                 {"EXP('1')", 0x4002}, {"BOF()", 0x4010}, {"TRANSFORM(1, 'x')", 0x4010}});
}

TEST(BuiltinDispatch, MissingRequiredArgumentsAreATypeError) {
  for (int fn = 0; fn < FUNCTION_COUNT; ++fn) {
    // Functions whose first argument is optional or absent are skipped, since empty parentheses
    // are a proper call for them.
    if ((function_signature(fn).pattern & 0x3) != 0x1) continue;
    std::string call = std::string(function_names[fn]) + "()";
    EXPECT_EQ(evaluate(call).code, ERR_WRONG_TYPE) << call;
  }
  expect_errors({{"SUBSTR('abc')", ERR_WRONG_TYPE},
                 {"IIF(.T., 1)", ERR_WRONG_TYPE},
                 {"STUFF('abc', 1, 1)", ERR_WRONG_TYPE},
                 {"LEFT('abc')", ERR_WRONG_TYPE}});
  // The optional arguments of STR and SUBSTR may be left out.
  expect_texts({{"STR(5, 3)", "  5"}, {"SUBSTR('abc', 2)", "bc"}});
}

// Every provided function over extreme arguments of each type its signature
// admits: each call ends in a value or one of the codes below, never a read or
// write outside a text (the sanitizer build checks every byte read here).
TEST(BuiltinDispatch, ExtremeArgumentsEndInAValueOrAClearError) {
  // The values sit around the 16-bit edges: 32768 turns into -32768, 65536 into 0 and -65537 into
  // -1. The two VAL entries are the largest doubles of either sign.
  const std::vector<std::string> numbers = {"0", "1", "2", "-1", "3.7", "-32768", "32767",
                                            "32768", "65536", "-65537", "511", "VAL('1e999')",
                                            "-VAL('1e999')", "1e-300"};
  // SPACE(200) repeated three times already asks for 600 characters, so REPLICATE meets the limit
  // of the string space.
  const std::vector<std::string> texts = {"''", "'a'", "' a b '", "CHR(0) + 'x'", "SPACE(200)",
                                          "'12/31/99'"};
  // Besides the blank and an ordinary date there is one before the year 1 and one some 13,700
  // years ahead, whose year needs five digits.
  const std::vector<std::string> dates = {"CTOD('0/0/0')", "CTOD('1/2/88')",
                                          "CTOD('1/1/1') - 1000", "CTOD('1/1/88') + 5000000"};
  const std::vector<std::string> logicals = {".T.", ".F."};
  const std::vector<error_code> allowed = {NO_ERROR,
                                           ERR_WRONG_TYPE,
                                           ERR_OPERAND_AFTER_OPERAND,
                                           ERR_NO_OPERAND,
                                           ERR_MISSING_OPERAND,
                                           ERR_DATE_TEXT,
                                           ERR_STRING_SPACE_FULL,
                                           ERR_BUILTIN_SUBSTR_START,
                                           ERR_STACK_FULL,
                                           ERR_NO_TABLE};
  // Each argument of a provided function needs at least one literal here, because the loop below
  // starts from entry 0 of its list. A signature admitting only a type without literals would need
  // a list added.
  auto literals = [&](uint8_t mask) {
    std::vector<std::string> out;
    if (mask & VT_NUMERIC) out.insert(out.end(), numbers.begin(), numbers.end());
    if (mask & VT_CHARACTER) out.insert(out.end(), texts.begin(), texts.end());
    if (mask & VT_DATE) out.insert(out.end(), dates.begin(), dates.end());
    if (mask & VT_LOGICAL) out.insert(out.end(), logicals.begin(), logicals.end());
    return out;
  };
  int calls = 0;
  for (int fn = 0; fn < FUNCTION_COUNT; ++fn) {
    if (builtin_behaviour(uint16_t(fn)) == fn_not_provided) continue;
    const signature_row& row = function_signature(fn);
    std::vector<std::vector<std::string>> choices;
    for (int pos = 0; pos < SIGNATURE_ARGS && ((row.pattern >> (2 * pos)) & 0x3) != 0; ++pos)
      choices.push_back(literals(row.masks[pos]));
    // Every argument count the signature allows, every combination.
    for (size_t count = 0; count <= choices.size(); ++count) {
      // One index per argument into its list of literals, all starting at 0. With a count of 0 the
      // loop body runs once, for the call without arguments, and then ends.
      std::vector<size_t> pick(count, 0);
      for (;;) {
        std::string call = std::string(function_names[fn]) + "(";
        for (size_t i = 0; i < count; ++i) call += (i ? ", " : "") + choices[i][pick[i]];
        call += ")";
        outcome o = evaluate(call);
        ++calls;
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), o.code), allowed.end())
            << call << ": " << describe(o);
        if (o.code == NO_ERROR) {
          EXPECT_EQ(o.depth, 1) << call;
        }
        // Counts up like an odometer: the first index moves each time, and one that reaches the
        // end of its list returns to 0 and carries to the next. Lists of 14 and 6 literals make 84
        // calls. When the carry passes the last argument, every combination has been run.
        size_t i = 0;
        while (i < count && ++pick[i] == choices[i].size()) pick[i++] = 0;
        if (i == count) break;
      }
    }
  }
  // Guards against a loop that ran over nothing, which would otherwise pass.
  EXPECT_GT(calls, 1000);
}

// ---- Table and environment functions ------------------------------------------

// A table of its own in place of the shared fixture table: record 2 is
// deleted, and EXPR holds expressions for EVAL and TYPE to read.
class BuiltinTable : public exprtest::ExprTable {
 protected:
  void SetUp() override {
    // One field name is stored in lower case to show that names are reported as stored yet found
    // in either case. The EXPR texts refer to the record they stand in: two to themselves, the
    // third to its own AGE of 100.
    reopen({{"NAME", 'C', 10}, {"age", 'N', 3}, {"BORN", 'D', 8}, {"EXPR", 'C', 12},
            {"NOTES", 'M', 10}},
           {
               {{"Smith", "42", "19880102", "EVAL(EXPR)", "1"}, false},
               {{"Jones", "7", "20000229", "TYPE(EXPR)", "2"}, true},
               {{"Brown", "100", "        ", "AGE * 2", ""}, false},
           });
  }
};

TEST_F(BuiltinTable, FieldNamesAsStored) {
  // The number is cut to 16 bits before the range check, so 4.9 means field 4 and 65537 field 1;
  // numbers outside 1 to 5 give an empty text.
  expect_texts({{"FIELD(1)", "NAME"}, {"FIELD(2)", "age"}, {"FIELD(3)", "BORN"},
                {"FIELD(4.9)", "EXPR"}, {"FIELD(5)", "NOTES"}, {"FIELD(0)", ""}, {"FIELD(6)", ""}, {"FIELD(-1)", ""},
                {"FIELD(65537)", "NAME"}},
               table);
  expect_texts({{"FIELD(1)", ""}});  // no current table
}

TEST_F(BuiltinTable, RecordFacts) {
  expect_numbers({{"RECNO()", 1}, {"RECCOUNT()", 3}, {"RECSIZE()", 1 + 10 + 3 + 8 + 12 + 10}}, table);
  expect_logicals({{"DELETED()", false}}, table);
  dbf_goto(table, 2, dbf_move::RECORD);
  expect_numbers({{"RECNO()", 2}}, table);
  expect_logicals({{"DELETED()", true}}, table);
  dbf_goto(table, 4, dbf_move::RECORD);  // past the last record: a blank record
  expect_numbers({{"RECNO()", 4}, {"RECCOUNT()", 3}}, table);
  expect_logicals({{"DELETED()", false}}, table);
  // Asking for the record number moves nothing.
  EXPECT_EQ(dbf_position(table), POS_EOF);

  expect_numbers({{"RECNO()", 0}, {"RECCOUNT()", 0}, {"RECSIZE()", 0}});
  expect_logicals({{"DELETED()", false}});
}

TEST_F(BuiltinTable, NestedEvaluationSeesTheCurrentTable) {
  dbf_goto(table, 2, dbf_move::RECORD);
  expect_texts({{"EVAL('NAME')", "Jones     "},
                {"TYPE('NAME') + TYPE('AGE') + TYPE('born') + TYPE('NOTES') + TYPE('NOSUCH')",
                 "CNDMU"},
                {"DTOC(EVAL('BORN'))", "02/29/2000"},
                {"EVAL('FIELD(1)')", "NAME"},
                {"UPPER(NAME) + NAME", "JONES     Jones     "}},
               table);
  expect_numbers({{"EVAL('AGE') + 1", 8}}, table);
  expect_errors({{"EVAL('NOSUCH')", 0x12c2}}, table);
  dbf_goto(table, 3, dbf_move::RECORD);
  expect_numbers({{"EVAL(EXPR)", 200}, {"EVAL(TRIM(EXPR) + '+1')", 201}}, table);
}

TEST_F(BuiltinTable, SelfReferenceEndsInAnErrorOfTheStacks) {
  // Record 1 holds EVAL(EXPR): each level evaluates itself again until a stack
  // or the string space is full.
  outcome o = evaluate("EVAL(EXPR)", table);
  EXPECT_TRUE(o.code == 0x404c || o.code == 0x401d || o.code == ERR_FRAME_LIMIT) << o.code;
  // Record 2 holds TYPE(EXPR): the innermost level that fails answers "U", so
  // every level above it sees a text.
  dbf_goto(table, 2, dbf_move::RECORD);
  o = evaluate("TYPE(EXPR)", table);
  ASSERT_EQ(o.code, NO_ERROR);
  EXPECT_EQ(o.text, "C");
  EXPECT_EQ(o.depth, 1);
  expect_texts({{"TYPE(EXPR) + TYPE(EXPR)", "CC"}}, table);
}

TEST(BuiltinEnvironment, GetenvAndIscolor) {
  testsupport::set_env("MKINDEX_BUILTIN_TEST", "some value");
  testsupport::unset_env("MKINDEX_BUILTIN_UNSET");
  // GETENV turns the name into capitals before the lookup, so the variable must be set in capitals
  // to be found. The part of 20 characters drops the _X that follows it in storage. An unset
  // variable reads as an empty text.
  expect_texts({{"GETENV('mkindex_builtin_test')", "some value"},
                {"GETENV('MKINDEX_builtin_TEST')", "some value"},
                {"GETENV(LEFT('MKINDEX_BUILTIN_TEST_X', 20))", "some value"},
                {"GETENV('mkindex_builtin_unset')", ""},
                {"GETENV('')", ""}});
  const char* path = std::getenv("PATH");
  // A longer path might not fit in the string space, which would be an error and not a text to
  // compare.
  if (path != nullptr && std::strlen(path) < 400) expect_texts({{"GETENV('path')", path}});
  testsupport::set_env("MKINDEX_BUILTIN_LONG", std::string(600, 'x'));
  expect_errors({{"GETENV('MKINDEX_BUILTIN_LONG')", ERR_STRING_SPACE_FULL}});
  expect_logicals({{"ISCOLOR()", true}});
}

TEST(BuiltinMemory, NoBuiltinLeavesABlockBehind) {
  evaluate("1");  // the string space exists from the first evaluation on
  uint32_t before = memory_live_blocks();
  // The mix includes evaluations that end by raising an error and one that TYPE catches, since
  // leaving early is where a block could be missed.
  for (const char* text : {"UPPER('abc') + STR(1.5) + DTOC(DATE()) + TIME()", "TYPE('1 2')",
                           "REPLICATE('x', 600)", "EVAL('1 +')", "GETENV('PATH')"})
    evaluate(text);
  EXPECT_EQ(memory_live_blocks(), before);
}

}  // namespace
