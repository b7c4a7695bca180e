#include "expr/lexer.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "dbcore/error.h"
#include "dbcore/memory.h"
#include "expr/engine.h"
#include "expr/expr_test_support.h"
#include "expr/parser.h"
#include "table/dbf.h"

namespace {

// The engine exprtest::evaluate evaluates on.
expr_engine& eng = expr_default_engine();

using exprtest::expect;
using exprtest::ExprTable;
using testsupport::field_spec;
using testsupport::record_spec;

// Operators need no blanks around them: the token read is the longest one at
// the cursor, in any case, and a text that only begins like a keyword is none.
TEST(OperatorTokens, TheLongestTokenAtTheCursorInAnyCase) {
  const exprtest::expr_case cases[] = {
      {"2**3", expect::num(8)},
      {"2*3", expect::num(6)},
      {"2^3", expect::num(8)},
      {"2* *3", expect::error(0x400f)},  // "*" cannot begin an operand
      {"5-3", expect::num(2)},
      {"5--3", expect::num(8)},
      {"'ab'!=='abc'", expect::logic(true)},  // exact "not equal", not "!=" and "="
      {"'ab'!=='ab'", expect::logic(false)},
      {"'abc'!='ab'", expect::logic(false)},  // "not equal", not "!" and "="
      {"!.F.", expect::logic(true)},
      {"!!.T.", expect::logic(true)},
      {"'ab'=='abc'", expect::logic(false)},
      {"'abc'='ab'", expect::logic(true)},
      {"3<=3", expect::logic(true)},
      {"3<>3", expect::logic(false)},
      {"3<3", expect::logic(false)},
      {"3>=4", expect::logic(false)},
      {"3>2", expect::logic(true)},
      {"3#3", expect::logic(false)},
      {"'b'$'abc'", expect::logic(true)},
      {".t..and..f.", expect::logic(false)},
      {".T..Or..T.", expect::logic(true)},
      {".not..f.", expect::logic(true)},
      {".T..AND..NOT..F.", expect::logic(true)},
      {".T. .An .F.", expect::error(0x4006)},  // ".An" is no operator
  };
  exprtest::check_cases(cases);
  string_space_free(eng);
}

TEST(ReadName, UpperCasesAndStopsAtTheFirstOtherCharacter) {
  char buffer[NAME_BUFFER_SIZE];
  const char* text = "sub_S1tr(x";
  const char* cursor = text;
  ASSERT_EQ(read_name(&cursor, buffer), buffer);
  EXPECT_STREQ(buffer, "SUB_S1TR");
  EXPECT_EQ(cursor, text + 8);

  for (const char* not_a_name : {".x", "\xC4x", "", " x", "'x'"}) {
    cursor = not_a_name;
    std::memset(buffer, 'q', sizeof buffer);
    EXPECT_EQ(read_name(&cursor, buffer), nullptr);
    EXPECT_EQ(cursor, not_a_name);
    EXPECT_EQ(buffer[0], 'q');
  }
}

TEST(ReadName, KeepsTheFirst255CharactersOfALongerName) {
  std::string long_name(300, 'a');
  long_name += "+1";
  char buffer[NAME_BUFFER_SIZE + 16];
  std::memset(buffer, 'q', sizeof buffer);
  const char* cursor = long_name.c_str();
  ASSERT_NE(read_name(&cursor, buffer), nullptr);
  EXPECT_EQ(std::strlen(buffer), size_t(NAME_LENGTH_MAX));
  EXPECT_EQ(buffer[NAME_BUFFER_SIZE], 'q');  // nothing written past the buffer
  EXPECT_EQ(cursor, long_name.c_str() + 300);
}

TEST(ExprStrtod, ReadsDecimalNumbersOnly) {
  struct row {
    const char* text;
    double value;
    int length;
  } cases[] = {
      {"12.5x", 12.5, 4}, {"0x1A", 0, 1},   {".5", 0.5, 2}, {".", 0, 0},       {"1e3", 1000, 3},
      {"1e", 1, 1},       {"  -3 ", -3, 4}, {"1.", 1, 2},   {"abc", 0, 0},     {"", 0, 0},
      {"+.25", 0.25, 4},  {"-.x", 0, 0},    {"007", 7, 3},  {"1E+2z", 100, 4},
  };
  for (const row& c : cases) {
    const char* end = nullptr;
    EXPECT_DOUBLE_EQ(expr_strtod(c.text, &end), c.value) << c.text;
    EXPECT_EQ(end - c.text, c.length) << c.text;
  }
}

// Numbers read with a point whatever the user's locale says. The test builds
// a locale whose decimal point is a comma with the system's localedef.
// Every text reads as the correctly rounded strtod reads it, whichever way
// the reader takes: short decimals, long ones, exponents, odd endings.
double c_strtod(const char* text, char** stop) {
#ifdef _WIN32
  // MinGW's own strtod, correctly rounded; the test runs in the C locale.
  return std::strtod(text, stop);
#else
  static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(text, stop, c);
#endif
}

TEST(ExprStrtod, SameValueAndEndAsStrtod) {
  std::mt19937 rng(11);
  const char* tails[] = {"", " ", "e", "e5", "E-3", ".", "..", "x", "+1", "AND"};
  for (int i = 0; i < 200000; ++i) {
    std::string t;
    if (rng() % 4 == 0) t += ' ';
    if (rng() % 3 == 0) t += (rng() % 2) ? '-' : '+';
    int whole = int(rng() % 19), frac = int(rng() % 26);
    if (rng() % 8 == 0) t += std::string(rng() % 24, '0');  // zeros that are not significant
    for (int d = 0; d < whole; ++d) t += char('0' + (d == 0 && rng() % 3 == 0 ? 0 : rng() % 10));
    if (rng() % 4 != 0) {
      t += '.';
      for (int d = 0; d < frac; ++d) t += char('0' + rng() % 10);
    }
    t += tails[rng() % 10];
    const char* end = nullptr;
    char* stop = nullptr;
    double mine = expr_strtod(t.c_str(), &end);
    double ref = c_strtod(t.c_str(), &stop);
    const char* p = t.c_str();
    while (*p == ' ') ++p;
    const char* digits = (*p == '+' || *p == '-') ? p + 1 : p;
    bool number = (*digits >= '0' && *digits <= '9') || (*digits == '.' && digits[1] >= '0' && digits[1] <= '9');
    if (!number) continue;  // nothing to read: 0 and no advance, as tested above
    ASSERT_EQ(std::memcmp(&mine, &ref, sizeof mine), 0) << "'" << t << "'";
    ASSERT_EQ(end, stop) << "'" << t << "'";
  }
}

// The reader as it was before it used from_chars: the short-decimal path,
// then the host's strtod in the C locale (c_strtod). The reader must give the same
// double, bit for bit, and stop at the same byte on every text.
double previous_reader(const char* text, const char** end) {
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  const char* digits = (*p == '+' || *p == '-') ? p + 1 : p;
  if (!digit(digits[0]) && !(digits[0] == '.' && digit(digits[1]))) {
    *end = text;
    return 0;
  }
  if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    *end = digits + 1;
    return *p == '-' ? -0.0 : 0.0;
  }
  static constexpr double POWERS[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* q = digits;
  uint64_t m = 0;
  for (; digit(*q); ++q) m = m * 10 + uint64_t(*q - '0');
  const char* int_end = q;
  int fraction = 0;
  if (*q == '.') {
    for (++q; digit(*q); ++q) m = m * 10 + uint64_t(*q - '0');
    fraction = int(q - int_end - 1);
  }
  int all = int(int_end - digits) + fraction;
  int zeros = 0;
  for (const char* z = digits; z < q && (*z == '0' || *z == '.'); ++z) zeros += *z == '0';
  if (all - zeros <= 15 && fraction <= 22 && *q != 'e' && *q != 'E') {
    double value = double(m) / POWERS[fraction];
    *end = q;
    return *p == '-' ? -value : value;
  }
  char* stop = nullptr;
  double value = c_strtod(text, &stop);
  *end = stop;
  return value;
}

// Random texts of every shape: blanks of every kind, signs, runs of zeros,
// short and long digit strings, points, exponents near and far past the
// double's range (subnormals, overflow, underflow), hexadecimal prefixes and
// stray letters.
TEST(ExprStrtod, SameAsThePreviousReader) {
  std::mt19937 rng(23);
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  const char* blanks[] = {"", "", " ", "  ", "\t", "\n\v\f\r "};
  const char* signs[] = {"", "", "+", "-", "--", "+-"};
  const char* tails[] = {"", "", " ", "x", "e", "E+", "e-", ".", ".e1", "0x", "AND", "5"};
  for (int i = 0; i < 300000; ++i) {
    std::string t = blanks[pick(6)];
    t += signs[pick(6)];
    if (pick(6) == 0) t += std::string(pick(30), '0');
    int whole = int(pick(pick(5) == 0 ? 40 : 8));
    for (int d = 0; d < whole; ++d) t += char('0' + pick(10));
    if (pick(3) != 0) {
      t += '.';
      int frac = int(pick(pick(5) == 0 ? 40 : 8));
      if (pick(6) == 0) t += std::string(pick(330), '0');
      for (int d = 0; d < frac; ++d) t += char('0' + pick(10));
    }
    if (pick(3) == 0) {
      t += pick(2) ? 'e' : 'E';
      t += signs[pick(4)];
      uint32_t shape = pick(4);
      uint32_t exponent = shape == 0   ? pick(10)
                          : shape == 1 ? 280 + pick(60)   // near the largest double
                          : shape == 2 ? pick(400)        // subnormals and beyond
                                       : pick(1u << 31);  // far past either end
      t += std::to_string(exponent);
    }
    if (pick(20) == 0) t = "0x" + t;
    t += tails[pick(12)];
    const char* end = nullptr;
    const char* previous_end = nullptr;
    double now = expr_strtod(t.c_str(), &end);
    double before = previous_reader(t.c_str(), &previous_end);
    ASSERT_EQ(std::memcmp(&now, &before, sizeof now), 0)
        << "'" << t << "' " << now << " " << before;
    ASSERT_EQ(end, previous_end) << "'" << t << "'";
  }
}

TEST(ExprStrtod, IgnoresTheUsersLocale) {
#ifdef _WIN32
  GTEST_SKIP() << "the locale is built with localedef, which Windows does not have";
#endif
  testsupport::temp_dir dir;
  testsupport::write_file(dir.file("comma.src"), [] {
    std::string src =
        "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\n"
        "grouping 3\nEND LC_NUMERIC\n";
    return std::vector<uint8_t>(src.begin(), src.end());
  }());
  bool built = false;
  for (const char* tool : {"/usr/bin/localedef", "/usr/sbin/localedef"})
    if (testsupport::file_exists(tool)) {
      // An output path with a slash keeps localedef out of the system's
      // locale archive.
      testsupport::run_program(
          tool, {"-c", "--no-archive", "-i", "comma.src", "-f", "UTF-8", dir.file("comma_XX")},
          dir.path());
      built = testsupport::file_exists(dir.file("comma_XX/LC_NUMERIC"));
      break;
    }
  if (!built) GTEST_SKIP() << "cannot build a locale with a decimal comma";
  testsupport::set_env("LOCPATH", dir.path());
  ASSERT_NE(setlocale(LC_ALL, "comma_XX"), nullptr);
  char formatted[16];
  std::snprintf(formatted, sizeof formatted, "%.1f", 1.5);
  EXPECT_STREQ(formatted, "1,5");  // the host's own conversions now use the comma

  const char* end = nullptr;
  double v = expr_strtod("1.5", &end);
  exprtest::outcome o = exprtest::evaluate("1.25 * 2", nullptr, false);
  setlocale(LC_ALL, "C");
  testsupport::unset_env("LOCPATH");
  string_space_free(eng);
  EXPECT_DOUBLE_EQ(v, 1.5);
  EXPECT_EQ(o.code, 0);
  EXPECT_DOUBLE_EQ(o.number, 2.5);
}

// Operand reading, seen through whole evaluations.
TEST(ReadOperand, Literals) {
  struct row {
    const char* text;
    bool lenient;
    expect result;
    long end;  // lenient end offset, -1 when not checked
  } cases[] = {
      {".t.", false, expect::logic(true), -1},
      {".F.", false, expect::logic(false), -1},
      {".T.X", true, expect::logic(true), 3},
      {".T.X", false, expect::error(ERR_OPERAND_AFTER_OPERAND), -1},
      // ".T" is no literal: a number that reads nothing, then an operand.
      {".T", true, expect::num(0), 0},
      {".T", false, expect::error(ERR_OPERAND_AFTER_OPERAND), -1},
      {"1.AND..T.", false, expect::error(ERR_WRONG_TYPE), -1},  // number, .AND., .T.
      {"2.or..t.", false, expect::error(ERR_WRONG_TYPE), -1},
      {"1.", true, expect::num(1), 2},
      {"1.5e2", false, expect::num(150), -1},
      {"0x10", true, expect::num(0), 1},
      {"'abc'", false, expect::chars("abc"), -1},
      {"\"it's\"", false, expect::chars("it's"), -1},
      {"''", false, expect::chars(""), -1},
      {"'ab''cd'", true, expect::chars("ab"), 4},
      {"'ab''cd'", false, expect::error(ERR_OPERAND_AFTER_OPERAND), -1},
      {"'abc", true, expect::error(ERR_UNCLOSED_STRING), -1},
      {"\"abc", false, expect::error(ERR_UNCLOSED_STRING), -1},
      {"[abc]", true, expect::error(ERR_CANNOT_BEGIN_OPERAND), -1},
      {"\x80", true, expect::none(), 0},
      {"\x80", false, expect::error(ERR_NO_OPERAND), -1},
  };
  for (const row& c : cases) {
    exprtest::outcome o = exprtest::evaluate(c.text, nullptr, c.lenient);
    exprtest::check(o, c.result, c.text);
    if (c.end >= 0) {
      EXPECT_EQ(o.end, c.end) << c.text;
    }
  }
  string_space_free(eng);
}

TEST_F(ExprTable, FieldsOfEachType) {
  struct row {
    const char* text;
    expect result;
  } cases[] = {
      {"NAME", expect::chars("ABC       ")},
      {"name", expect::chars("ABC       ")},
      {"Name", expect::chars("ABC       ")},
      {"CITY", expect::chars("Paris   ")},  // stored as "city"
      {"AGE", expect::num(42)},
      {"PAY", expect::num(1234.5)},
      {"EMPTYN", expect::num(0)},
      {"BORN", expect::date(exprtest::day_of(1990, 1, 15))},
      {"BLANKD", expect::date(0)},
      {"OK", expect::logic(true)},
      {"NOPE", expect::error(ERR_NO_FIELD)},
      {"NAM", expect::error(ERR_NO_FIELD)},
      {"1 + NOPE", expect::error(ERR_NO_FIELD)},
  };
  for (const row& c : cases) exprtest::check(strict(c.text), c.result, c.text);

  exprtest::outcome memo = strict("NOTES");
  EXPECT_EQ(memo.type, VT_MEMO);
  EXPECT_EQ(memo.number, 17);

  dbf_goto(table, 2, dbf_move::RECORD);
  exprtest::check(strict("AGE"), expect::num(-7), "AGE of record 2");
  exprtest::check(strict("BORN"), expect::date(exprtest::day_of(1990, 1, 5)), "BORN '1990 1 5'");
  exprtest::check(strict("OK"), expect::logic(false), "OK 'F'");

  // Past the last record every field reads as blanks.
  dbf_goto(table, 1, dbf_move::FROM_END);
  exprtest::check(strict("NAME"), expect::chars("          "), "NAME past the end");
  exprtest::check(strict("BORN"), expect::date(0), "BORN past the end");
  exprtest::check(strict("AGE"), expect::num(0), "AGE past the end");
}

TEST_F(ExprTable, LogicalFieldLetters) {
  std::vector<record_spec> records;
  const std::string letters = "TtYyFN? ";
  for (char c : letters) records.push_back({{std::string(1, c)}});
  reopen({{"FLAG", 'L', 1}}, records);
  for (size_t i = 0; i < letters.size(); ++i) {
    dbf_goto(table, int32_t(i + 1), dbf_move::RECORD);
    exprtest::check(strict("FLAG"), expect::logic(i < 4), std::string("letter ") + letters[i]);
  }
}

// The field reader stays inside each field: a narrow date field does not take
// the digits of the field after it, a wide numeric field is read from its
// first 127 characters.
TEST_F(ExprTable, FieldsAreReadWithinTheirLengths) {
  std::string wide = "1" + std::string(199, '0');
  reopen({{"D4", 'D', 4},
          {"AFTER", 'C', 4},
          {"WIDE", 'N', 200},
          {"M3", 'M', 3},
          {"L0", 'L', 0},
          {"LAST", 'C', 1}},
         {{{"1990", "0115", wide, "123", "", "T"}}});
  exprtest::check(strict("D4"), expect::date(0), "D4");
  exprtest::check(strict("WIDE"), expect::num(1e126), "WIDE");
  exprtest::check(strict("L0"), expect::logic(false), "L0");
  exprtest::outcome m = strict("M3");
  EXPECT_EQ(m.type, VT_MEMO);
  EXPECT_EQ(m.number, 123);
}

TEST_F(ExprTable, FieldTableErrors) {
  // No current table.
  exprtest::check(exprtest::evaluate("NAME", nullptr, true), expect::error(ERR_NO_TABLE),
                  "no table");
  EXPECT_EQ(field_descriptor(table, 8)[11], 'N');
  try {
    field_descriptor(table, 9);
    ADD_FAILURE() << "field 9 does not exist";
  } catch (const db_error& e) {
    EXPECT_EQ(e.code(), ERR_NO_FIELD);
  }
  EXPECT_EQ(field_index(eng, table, "city"), 7);

  reopen({{"ODD", 'X', 3}, {"FINE", 'C', 2}}, {{{"abc", "ok"}}});
  exprtest::check(strict("ODD"), expect::error(ERR_FIELD_TYPE), "type letter X");
  exprtest::check(strict("FINE"), expect::chars("ok"), "the next field still reads");
}

TEST_F(ExprTable, TableWithoutFields) {
  // Records make the file long enough to be a table.
  reopen({}, std::vector<record_spec>(40));
  exprtest::check(strict("X"), expect::error(ERR_NO_FIELD), "no fields");
}

// The texts of character fields go into one tag-0 block, kept from read to
// read (made anew only for a longer text) and given back at release.
TEST_F(ExprTable, OneFieldTextBlockAtATime) {
  ASSERT_EQ(strict("NAME").code, 0);
  EXPECT_EQ(memory_usage(TAG_FIELD_TEXT).blocks, 1);
  ASSERT_EQ(strict("NAME + CITY").code, 0);
  EXPECT_EQ(memory_usage(TAG_FIELD_TEXT).blocks, 1);
  ASSERT_EQ(strict("AGE").code, 0);
  EXPECT_EQ(memory_usage(TAG_FIELD_TEXT).blocks, 1);
  // A shorter text in the block of a longer one, and the longer one again.
  exprtest::check(strict("CITY + NAME"), expect::chars("Paris   ABC       "), "in one block");
  EXPECT_EQ(memory_usage(TAG_FIELD_TEXT).blocks, 1);
  expr_release(expr_default_engine());
  EXPECT_EQ(memory_usage(TAG_FIELD_TEXT).blocks, 0);
}

// Each allocation of an evaluation (the string space, each field text) fails
// in turn: the run ends in 0x1008 or succeeds, holding at most one block of
// each kind, and nothing is left once the engine is shut down.
TEST_F(ExprTable, EveryAllocationFailureEndsCleanly) {
  dbf_record(table);  // the record page and its pool's arrays exist from here on
  for (long n = 0;; ++n) {
    expr_shutdown();
    mem_fail_after(n);
    exprtest::outcome o = strict("NAME + CITY + NAME");
    bool fired = mem_fault_fired();
    mem_fail_after(-1);
    EXPECT_LE(memory_usage(TAG_FIELD_TEXT).blocks, 1) << n;
    EXPECT_LE(memory_usage(TAG_STRING_SPACE).blocks, 1) << n;
    expr_shutdown();
    EXPECT_EQ(memory_usage(TAG_FIELD_TEXT).blocks, 0) << n;
    EXPECT_EQ(memory_usage(TAG_STRING_SPACE).blocks, 0) << n;
    if (!fired) {
      ASSERT_EQ(o.code, 0);
      EXPECT_EQ(o.text, "ABC       Paris   ABC       ");
      // The string space and two field texts: of the three texts read, the
      // last has the length of the one before it and takes its block.
      EXPECT_EQ(n, 3);
      break;
    }
    ASSERT_EQ(o.code, ERR_NO_MEMORY) << n;
  }
}

// A name is given back when its field is read, so the field's text takes the
// name's place; the joined text of "+" is then built in the left text's place.
TEST_F(ExprTable, ResolvedTextsReuseTheNamesPlace) {
  ASSERT_EQ(strict("NAME").code, 0);
  EXPECT_EQ(eng.string_space.used, 11);  // "NAME" given back, 10 characters and a zero
  ASSERT_EQ(strict("NAME + 'x'").code, 0);
  // "NAME\0" and "x\0" stay; the field text follows; the join reuses its place.
  EXPECT_EQ(eng.string_space.used, 5 + 2 + 12);
}

}  // namespace
