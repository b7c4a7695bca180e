#include "expr/operators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "expr/engine.h"
#include "expr/expr_test_support.h"

namespace {

using exprtest::expect;
using row = exprtest::expr_case;

// Adds nothing to its base; it gives the tests below their suite name.
class ExprTest : public exprtest::ExprTable {};

// Except under == and !==, a longer left text is cut to the right one's length, so equality is not
// symmetric: 'abc' = 'ab' compares "ab" with "ab" and holds, while 'ab' = 'abc' stays shorter and
// is less. With '' on the right the left text is cut to nothing, hence 'x' = '' is true. NAME is
// padded with blanks, which is why NAME = 'ABC' holds but the reverse does not.
TEST_F(ExprTest, CharacterComparison) {
  const row cases[] = {
      {"'abc' = 'ab'", expect::logic(true)},   {"'ab' = 'abc'", expect::logic(false)},
      {"'abc' == 'ab'", expect::logic(false)}, {"'x' = ''", expect::logic(true)},
      {"'' = 'x'", expect::logic(false)},      {"'ab ' = 'ab'", expect::logic(true)},
      {"'ab ' == 'ab'", expect::logic(false)}, {"'ABC' = 'abc'", expect::logic(false)},
      {"'abc' <> 'ab'", expect::logic(false)}, {"'abc' # 'ab'", expect::logic(false)},
      {"'abc' != 'ab'", expect::logic(false)}, {"'abc' !== 'ab'", expect::logic(true)},
      {"'b' > 'abc'", expect::logic(true)},    {"'ab' < 'abc'", expect::logic(true)},
      {"'ab' <= 'ab'", expect::logic(true)},   {"'ab' >= 'abd'", expect::logic(false)},
      {"'ab' == 'ab'", expect::logic(true)},   {"'' == ''", expect::logic(true)},
      {"'\xE9' > 'z'", expect::logic(true)},  // bytes compare unsigned
      {"NAME = 'ABC'", expect::logic(true)},   {"NAME == 'ABC'", expect::logic(false)},
      {"'ABC' = NAME", expect::logic(false)},  {"NAME = NAME", expect::logic(true)},
  };
  run(cases);
}

// Equality is judged on frexp mantissas, and just when the exponents agree. 1 is 0.5 * 2^1, so
// 1.00000000000001 differs from it by about 0.5e-14 in the mantissa, under the 1e-14 tolerance,
// and 1.0000000000001 by about 0.5e-13, over it. 0.99999999999999 has exponent 0 instead of 1, so
// the tolerance is not consulted and it is simply less.
TEST_F(ExprTest, NumericComparison) {
  const row cases[] = {
      {"0.1 + 0.2 = 0.3", expect::logic(true)},
      {"1 = 1.00000000000001", expect::logic(true)},
      {"1 = 1.0000000000001", expect::logic(false)},
      {"1 = 0.99999999999999", expect::logic(false)},  // other power of two: exact
      {"0.99999999999999 < 1", expect::logic(true)},
      {"2 > 1", expect::logic(true)},
      {"-1 < 0", expect::logic(true)},
      {"0 = 0", expect::logic(true)},
      {"0 = -0", expect::logic(true)},
      {"3 <> 3", expect::logic(false)},
      {"3 >= 3", expect::logic(true)},
      {"AGE = 42", expect::logic(true)},
      {"1 == 1", expect::logic(true)},
  };
  run(cases);
}

// Two blank dates yield the less, equal and greater bits together, so whichever relation is asked
// for is found, even <>. One blank date against a real one yields 0, which no mask can match, so =
// and <> are both false. Neither operator may therefore be rewritten as the negation of the other.
TEST_F(ExprTest, DateComparisonAndBlankDates) {
  const row cases[] = {
      {"BLANKD = BLANKD", expect::logic(true)},  {"BLANKD < BLANKD", expect::logic(true)},
      {"BLANKD > BLANKD", expect::logic(true)},  {"BLANKD <> BLANKD", expect::logic(true)},
      {"BLANKD = BORN", expect::logic(false)},   {"BLANKD <> BORN", expect::logic(false)},
      {"BLANKD # BORN", expect::logic(false)},   {"BORN < BLANKD", expect::logic(false)},
      {"BORN >= BLANKD", expect::logic(false)},  {"BORN = BORN", expect::logic(true)},
      {"BORN < BORN + 1", expect::logic(true)},  {"BORN > BORN - 1", expect::logic(true)},
      {"BORN <> BORN + 1", expect::logic(true)}, {"BORN == BORN", expect::logic(true)},
  };
  run(cases);
}

// Logical operands pass the type check, since COMPARABLE_TYPES includes them, and fail later in
// compare_values with a code of their own. In the mixed rows the right operand is accepted first
// and its type is then demanded of the left one.
TEST_F(ExprTest, ComparisonTypeErrors) {
  const row cases[] = {
      {".T. = .T.", expect::error(ERR_LOGICAL_COMPARED)},
      {".T. == .F.", expect::error(ERR_LOGICAL_COMPARED)},
      {"1 = 'a'", expect::error(ERR_WRONG_TYPE)},
      {"'a' = 1", expect::error(ERR_WRONG_TYPE)},
      {"NOTES = NOTES", expect::error(ERR_WRONG_TYPE)},
      {"BORN = 1", expect::error(ERR_WRONG_TYPE)},
      {"1 < BORN", expect::error(ERR_WRONG_TYPE)},
  };
  run(cases);
}

// The divisor test uses ==, so -0 counts as zero and raises too. A zero exponent gives 1 without
// calling pow, which settles 0 ** 0. A negative base with a fractional exponent is not an error:
// pow's NaN is the expected value.
TEST_F(ExprTest, Arithmetic) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const row cases[] = {
      {"7 / 2", expect::num(3.5)},
      {"1 / 0", expect::error(ERR_DIVIDE_BY_ZERO)},
      {"0 / 0", expect::error(ERR_DIVIDE_BY_ZERO)},
      {"1 / -0", expect::error(ERR_DIVIDE_BY_ZERO)},
      {"2 * 3", expect::num(6)},
      {"0 ** 0", expect::num(1)},
      {"5 ** 0", expect::num(1)},
      {"2 ** 3", expect::num(8)},
      {"2 ^ 3", expect::num(8)},
      {"4 ** 0.5", expect::num(2)},
      {"2 ** -1", expect::num(0.5)},
      {"(-8) ** (1/3)", expect::num(nan)},
      {"1 + 2", expect::num(3)},
      {"1 - 2", expect::num(-1)},
      {"PAY * 2", expect::num(2469)},
      {"-AGE", expect::num(-42)},
      {"- -3", expect::num(3)},
      {"+5", expect::num(5)},
      {"'a' * 2", expect::error(ERR_WRONG_TYPE)},
      {"2 / 'a'", expect::error(ERR_WRONG_TYPE)},
      {"-'a'", expect::error(ERR_WRONG_TYPE)},
      {"-.T.", expect::error(ERR_WRONG_TYPE)},
      {"1 + .T.", expect::error(ERR_WRONG_TYPE)},
      {"'a' + 1", expect::error(ERR_WRONG_TYPE)},
      {"1 + 'a'", expect::error(ERR_WRONG_TYPE)},
      {".T. + .T.", expect::error(ERR_WRONG_TYPE)},
      {"NOTES + 1", expect::error(ERR_WRONG_TYPE)},
  };
  run(cases);
  // Zero to a negative power also succeeds, with pow's infinity as its result, so the code and the
  // number are checked apart.
  exprtest::outcome o = strict("0 ** -1");
  EXPECT_EQ(o.code, 0);
  EXPECT_TRUE(std::isinf(o.number));
}

TEST_F(ExprTest, DateArithmetic) {
  const int32_t born = exprtest::day_of(1990, 1, 15);
  const row cases[] = {
      {"BORN + 1.9", expect::date(born + 1)},
      {"BORN - 1.9", expect::date(born - 1)},
      {"BORN - 0.5", expect::date(born)},
      {"BORN + -1.9", expect::date(born - 1)},
      {"1 + BORN", expect::date(born + 1)},
      {"BORN + 365", expect::date(exprtest::day_of(1991, 1, 15))},
      {"BLANKD + 5", expect::date(5)},
      {"BORN - BORN", expect::num(0)},
      {"BORN - (BORN + 3)", expect::num(-3)},
      {"(BORN + 3) - BORN", expect::num(3)},
      {"BORN - BLANKD", expect::num(born)},
      {"1 - BORN", expect::error(ERR_DATE_ARITHMETIC)},
      {"BORN + BORN", expect::error(ERR_DATE_ARITHMETIC)},
      {"BORN + 'a'", expect::error(ERR_WRONG_TYPE)},
      {"'a' + BORN", expect::error(ERR_WRONG_TYPE)},
      {"BORN * 2", expect::error(ERR_WRONG_TYPE)},
  };
  run(cases);
  // Counts beyond 32 bits are held to the 32-bit range instead of overflowing.
  exprtest::outcome o = strict("BORN + 1e300");
  // 1e300 is held to 2147483647, and the sum with the date is formed in 64 bits and then wrapped
  // to 32. The resulting day is no useful calendar date, so just success and type are asserted.
  ASSERT_EQ(o.code, 0);
  EXPECT_EQ(o.type, VT_DATE);
}

// Minus moves the left text's trailing blanks behind the joined text and keeps the total length.
// For 'ab  ' - 'cd', two blanks are counted, "cd" is written at offset 2 and the blanks follow at
// offset 4. The right text's own trailing blanks stay where they are, as 'x ' shows.
TEST_F(ExprTest, Concatenation) {
  const row cases[] = {
      {"'ab' + 'cd'", expect::chars("abcd")},
      {"'ab  ' - 'cd'", expect::chars("abcd  ")},
      {"'   ' - 'x'", expect::chars("x   ")},
      {"'ab' - 'cd'", expect::chars("abcd")},
      {"'' + ''", expect::chars("")},
      {"'' - 'x '", expect::chars("x ")},
      {"'a ' - ''", expect::chars("a ")},
      {"NAME + 'x'", expect::chars("ABC       x")},
      {"NAME - 'x'", expect::chars("ABCx       ")},
      {"'x' + NAME", expect::chars("xABC       ")},
      {"NAME - CITY", expect::chars("ABCParis          ")},
      {"'a' + 'b' + 'c'", expect::chars("abc")},
      {"'a' + 'b' = 'ab'", expect::logic(true)},
  };
  run(cases);
}

TEST_F(ExprTest, ConcatenationThatDoesNotFit) {
  // The join asks for 501 more bytes, terminator included, while the left literal lies below the
  // right one and cannot be built upon.
  std::string half = "'" + std::string(250, 'x') + "'";
  exprtest::check(strict(half + " + " + half), expect::error(ERR_STRING_SPACE_FULL),
                  "two 250s joined");
  // NAME + 'x' builds its join where the field text was (the latest
  // allocation): 491 + 5 + 2 + 12 bytes fit, a fresh 12 beside the 11 would not.
  std::string big = "'" + std::string(490, 'y') + "'";
  // The 490-byte text is longer than the 11-byte join, so the search is false; getting false
  // instead of an error shows that the join found room.
  exprtest::check(strict(big + " $ (NAME + 'x')"), expect::logic(false), "built in place");
  exprtest::check(strict(big + " $ ('x' + NAME)"), expect::error(ERR_STRING_SPACE_FULL),
                  "not in place");
}

// Both operands are type-checked before their values are combined, so there is no short circuit:
// .T. .OR. 'a' raises although the left side would settle it.
TEST_F(ExprTest, Logic) {
  const row cases[] = {
      {".T. .AND. .T.", expect::logic(true)},
      {".T. .AND. .F.", expect::logic(false)},
      {".F. .OR. .T.", expect::logic(true)},
      {".F. .OR. .F.", expect::logic(false)},
      {".NOT. .F.", expect::logic(true)},
      {"!.T.", expect::logic(false)},
      {".not. .not. .t.", expect::logic(true)},
      {"OK .and. .t.", expect::logic(true)},
      {".NOT. 1", expect::error(ERR_WRONG_TYPE)},
      {"1 .AND. .T.", expect::error(ERR_WRONG_TYPE)},
      {".T. .OR. 'a'", expect::error(ERR_WRONG_TYPE)},
      {"!NAME", expect::error(ERR_WRONG_TYPE)},
  };
  run(cases);
}

// The left operand is the text sought and the right one is searched. An empty left text is found
// at the end position, which is at least 0, so it gives true even in an empty text.
TEST_F(ExprTest, Contains) {
  const row cases[] = {
      {"'b' $ 'abc'", expect::logic(true)},       {"'' $ 'abc'", expect::logic(true)},
      {"'' $ ''", expect::logic(true)},           {"'abcd' $ 'abc'", expect::logic(false)},
      {"'B' $ 'abc'", expect::logic(false)},      {"'abc' $ 'abc'", expect::logic(true)},
      {"'bc' $ 'abc'", expect::logic(true)},      {"'ca' $ 'abc'", expect::logic(false)},
      {"'BC ' $ NAME", expect::logic(true)},      {"1 $ 'a'", expect::error(ERR_WRONG_TYPE)},
      {"'a' $ 1", expect::error(ERR_WRONG_TYPE)},
  };
  run(cases);
}

// The name before the arrow is discarded unchecked, so X and anything both work, but it must still
// be a name: 1->NAME fails on type. X->NOPE passes op_alias and fails when the remaining name is
// resolved as a field.
TEST_F(ExprTest, Alias) {
  const row cases[] = {
      {"X->NAME", expect::chars("ABC       ")},  {"anything->AGE + 1", expect::num(43)},
      {"X->NAME = NAME", expect::logic(true)},   {"X->NOPE", expect::error(ERR_NO_FIELD)},
      {"X->1", expect::error(ERR_WRONG_TYPE)},   {"1->NAME", expect::error(ERR_WRONG_TYPE)},
      {"X->'a'", expect::error(ERR_WRONG_TYPE)},
  };
  run(cases);
}

// An empty t is reported at s.length, not at 0. The row with an embedded zero byte needs the
// explicit length 3, and shows that the search goes by length and not by terminator.
TEST(FindSubstring, LeftmostOccurrence) {
  struct sub_row {
    std::string s;
    std::string t;
    int at;
  } cases[] = {
      {"abcabc", "bc", 1}, {"abc", "", 3},   {"", "", 0},      {"abc", "abcd", -1},
      {"abc", "abc", 0},   {"aab", "ab", 1}, {"abc", "C", -1}, {std::string("a\0b", 3), "b", 2},
      {"", "a", -1},
  };
  // The reference is not const because data() must give a writable pointer for text_desc.
  for (sub_row& c : cases) {
    text_desc s{int16_t(c.s.size()), c.s.data()};
    text_desc t{int16_t(c.t.size()), c.t.data()};
    EXPECT_EQ(find_substring(s, t), c.at) << c.s << " / " << c.t;
  }
}

// The byte 0xFF ranks above 'a', which a signed char comparison would reverse. Length decides just
// when the shared bytes agree: "a b" is longer than "ab" yet less, since a blank sorts before 'b'.
TEST(CompareText, UnsignedBytesThenLength) {
  struct cmp_row {
    const char* a;
    const char* b;
    int r;
  } cases[] = {
      {"abc", "abd", -1}, {"abd", "abc", 1}, {"ab", "abc", -1}, {"abc", "ab", 1},
      {"", "", 0},        {"ab", "ab", 0},   {"\xFF", "a", 1},  {"a b", "ab", -1},
  };
  for (const cmp_row& c : cases) {
    // Casting const away is harmless here because compare_text just reads the bytes.
    text_desc a{int16_t(std::strlen(c.a)), const_cast<char*>(c.a)};
    text_desc b{int16_t(std::strlen(c.b)), const_cast<char*>(c.b)};
    EXPECT_EQ(compare_text(a, b), c.r) << c.a << " / " << c.b;
  }
}

TEST(OpInvalid, Raises4005) {
  try {
    expr_engine e;
    op_invalid(e, 0);
  } catch (const db_error& e) {
    EXPECT_EQ(e.code(), ERR_MISAPPLIED);
    return;
  }
  ADD_FAILURE();
}

}  // namespace
