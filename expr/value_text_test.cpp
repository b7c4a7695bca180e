// Numbers and dates as text: the exact format of STR and DTOC.
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "dbcore/error.h"
#include "expr/parser.h"
#include "expr/value_text.h"
#include "testsupport/test_support.h"

namespace {

expr_value number(double x) {
  expr_value v{};
  v.type = VT_NUMERIC;
  v.number = x;
  return v;
}

std::string text_of(double x, int16_t width, int16_t decimals) {
  expr_value v = number(x);
  value_text_buffer buffer;
  text_desc t = value_to_text(&v, width, decimals, buffer);
  EXPECT_EQ(t.text[t.length], 0);
  return std::string(t.text, size_t(t.length));
}

int16_t error_of(double x, int16_t width, int16_t decimals) {
  expr_value v = number(x);
  value_text_buffer buffer;
  try {
    value_to_text(&v, width, decimals, buffer);
  } catch (const db_error& e) {
    return e.code();
  }
  return 0;
}

struct format_case {
  double x;
  int16_t width, decimals;
  const char* expected;
};

const format_case FORMAT_CASES[] = {
    {123, 10, 0, "       123"},
    {-1.5, 10, 0, "        -2"},
    {1.5, 10, 0, "         2"},
    {2.5, 1, 0, "3"},
    {-2.5, 2, 0, "-3"},
    {0.5, 1, 0, "1"},
    {-0.5, 2, 0, "-1"},
    {9.5, 1, 0, "10"},
    {-99.5, 3, 0, "-100"},
    {3.14159, 6, 2, "  3.14"},
    {0.5, 4, 1, " 0.5"},
    {0.125, 5, 2, " 0.13"},
    {-0.125, 6, 2, " -0.13"},
    {0.375, 4, 2, "0.38"},
    {0.0625, 1, 3, "0.063"},
    {2.675, 4, 2, "2.67"},   // a little below the half in binary
    {1.005, 4, 2, "1.00"},   // likewise
    {0.15, 3, 1, "0.1"},     // likewise: 0.1499999...
    {0.35, 3, 1, "0.3"},     // likewise
    {0.45, 3, 1, "0.5"},     // a little above
    {100000, 3, 0, "100000"},
    {12, 0, 0, "12"},
    {12, -5, 0, "12   "},
    {-12, -5, 1, "-12.0"},
    {0, 3, 0, "  0"},
    {-0.0, 3, 0, " -0"},     // a negative zero keeps its sign, as "%f" writes it
    {-0.0, 5, 2, "-0.00"},
    {-0.0, 0, 1, "-0.0"},
    {-0.0, -4, 0, "-0  "},
    {-0.4, 3, 0, " -0"},     // a negative number keeps its sign
    {1234.5, 8, -2, "    1235"},  // negative decimals count as 0
    {1e20, 0, 0, "100000000000000000000"},
    {0.1, 0, 25, "0.1000000000000000055511151"},  // the exact binary value
    {std::ldexp(1.0, -30), 0, 29, "0.00000000093132257461547851563"},
    {std::numeric_limits<double>::infinity(), 5, 0, "  inf"},
    {-std::numeric_limits<double>::infinity(), 0, 2, "-inf"},
    {std::numeric_limits<double>::quiet_NaN(), -4, 0, "nan "},
};

TEST(ValueText, NumberFormat) {
  for (const format_case& c : FORMAT_CASES)
    EXPECT_EQ(text_of(c.x, c.width, c.decimals), c.expected)
        << c.x << " width " << c.width << " decimals " << c.decimals;
}

TEST(ValueText, HalvesGoAwayFromZeroAtEveryPlace) {
  // k / 2^p is an exact half at p - 1 decimals; the C library's "%f" would
  // round it to even, half the time toward zero.
  for (int places = 0; places < 12; ++places) {
    for (int k = 1; k < 40; k += 2) {
      double x = std::ldexp(double(k), -(places + 1));
      std::string up = text_of(x, 0, int16_t(places));
      std::string above = text_of(std::nextafter(x, 1e9), 0, int16_t(places));
      EXPECT_EQ(up, above) << x << " at " << places;
      EXPECT_EQ(text_of(-x, 0, int16_t(places)), "-" + up) << -x;
    }
  }
}

TEST(ValueText, LongTexts) {
  EXPECT_EQ(text_of(1, 511, 0), std::string(510, ' ') + "1");
  EXPECT_EQ(text_of(1, -511, 0), "1" + std::string(510, ' '));
  EXPECT_EQ(text_of(1e300, 0, 0).size(), 301u);
  EXPECT_EQ(text_of(0.5, 0, 509), "0." + std::string(1, '5') + std::string(508, '0'));
  // Longer than the string space could ever hold.
  EXPECT_EQ(error_of(1, 512, 0), ERR_STRING_SPACE_FULL);
  EXPECT_EQ(error_of(1, -32768, 0), ERR_STRING_SPACE_FULL);
  EXPECT_EQ(error_of(1, 0, 32767), ERR_STRING_SPACE_FULL);
  EXPECT_EQ(error_of(1e308, 0, 250), ERR_STRING_SPACE_FULL);
  EXPECT_EQ(error_of(-std::numeric_limits<double>::max(), 0, 0), 0);
  // The carry of a rounded half needs one more place than the text had.
  EXPECT_EQ(text_of(std::ldexp(-1.0, -1) - 9, 0, 0), "-10");
}

TEST(ValueText, Dates) {
  expr_value v{};
  v.type = VT_DATE;
  v.day = 0;
  value_text_buffer buffer;
  text_desc t = value_to_text(&v, -1, -1, buffer);
  EXPECT_EQ(std::string(t.text, size_t(t.length)), "  /  /    ");
  v.day = 726168;
  t = value_to_text(&v, -1, -1, buffer);
  EXPECT_EQ(std::string(t.text, size_t(t.length)), "01/02/1988");
  v.type = VT_LOGICAL;
  error_code code = 0;
  try {
    value_to_text(&v, 10, 0, buffer);
  } catch (const db_error& e) {
    code = e.code();
  }
  EXPECT_EQ(code, ERR_WRONG_TYPE);
}

// Builds a locale whose decimal point is a comma, or says why it cannot.
bool use_comma_locale(const testsupport::temp_dir& dir) {
  std::string command = "localedef -i de_DE -f UTF-8 " + dir.file("de_DE.UTF-8") + " >/dev/null 2>&1";
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr) return true;
  if (std::system(command.c_str()) != 0) return false;
  testsupport::set_env("LOCPATH", dir.path());
  bool ok = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  testsupport::unset_env("LOCPATH");
  return ok;
}

TEST(ValueText, TheUsersLocaleChangesNothing) {
  testsupport::temp_dir dir;
  if (!use_comma_locale(dir)) GTEST_SKIP() << "no locale with a decimal comma here";
  std::string s = text_of(3.25, 6, 2);
  expr_value* v = expr_evaluate("VAL('1.5') + VAL('1,5')", nullptr, nullptr);
  double sum = v->number;
  v = expr_evaluate("STR(2.5, 5, 1)", nullptr, nullptr);
  std::string str(v->text.text, size_t(v->text.length));
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(s, "  3.25");
  EXPECT_EQ(sum, 2.5);
  EXPECT_EQ(str, "  2.5");
}

}  // namespace
