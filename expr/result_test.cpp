// The result helpers, check_type, trunc16 and the dispatcher's own checks.
#include "expr/result.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "dbcore/error.h"
#include "expr/engine.h"
#include "expr/parse_tables.h"
#include "testsupport/raised.h"

namespace {

// A fresh value stack holding one entry, the result entry.
class ResultHelpers : public ::testing::Test {
 protected:
  expr_engine e;
  void SetUp() override {
    value_stack_reset(e);
    string_space_reset(e);
    value_push(e)->type = VT_NUMERIC;
  }
};

TEST(CheckType, MasksWithinTheSixTypeBits) {
  struct type_case {
    value_type type;
    uint8_t mask;
    bool accepted;
  };
  for (const type_case& c : {
           type_case{VT_NUMERIC, 0x00, false}, type_case{VT_CHARACTER, 0x00, false},
           type_case{VT_NONE, 0x3F, false},    type_case{VT_ARRAY, 0x3F, false},
           type_case{VT_ARRAY, 0xFF, false},   type_case{VT_ARRAY, 0x40, false},
           type_case{VT_NUMERIC, 0x3F, true},  type_case{VT_NAME, 0x3F, true},
           type_case{VT_DATE, 0x3F, true},     type_case{VT_LOGICAL, 0x3F, true},
           type_case{VT_CHARACTER, 0x3F, true}, type_case{VT_MEMO, 0x3F, true},
           type_case{VT_MEMO, 0x1D, false},    type_case{VT_CHARACTER, 0x50, true},
           type_case{0x0101, 0x01, true},      type_case{0x0100, 0xFF, false},
       }) {
    expr_engine e;
    expr_value v{};
    v.type = c.type;
    error_code code = code_of([&] { EXPECT_EQ(check_type(e, &v, c.mask), &v); });
    EXPECT_EQ(code, c.accepted ? 0 : ERR_WRONG_TYPE)
        << "type " << c.type << " mask " << int(c.mask);
  }
}

TEST(Trunc16, TowardZeroThenModulo65536) {
  struct trunc_case {
    double x;
    int16_t expected;
  };
  // A negative remainder is raised by 65536 before the cast: -32769 becomes 32767, and -65537.5
  // becomes 65535, read as -1. The large cases check that low bits survive far from zero; just
  // above 2^60 doubles are 256 apart, so 2^60 + 2^8 is still exact and its negative gives 65280,
  // that is -256.
  for (const trunc_case& c : {
           trunc_case{2.9, 2},          trunc_case{-2.9, -2},       trunc_case{0.99, 0},
           trunc_case{-0.99, 0},        trunc_case{32767, 32767},   trunc_case{32768, -32768},
           trunc_case{-32768, -32768},  trunc_case{-32769, 32767},  trunc_case{65536, 0},
           trunc_case{65537.5, 1},      trunc_case{-65537.5, -1},   trunc_case{1e20, 0},
           trunc_case{std::ldexp(1.0, 52) + 5, 5},
           trunc_case{std::ldexp(1.0, 60) + std::ldexp(1.0, 15), -32768},
           trunc_case{-(std::ldexp(1.0, 60) + std::ldexp(1.0, 8)), -256},
           trunc_case{std::numeric_limits<double>::infinity(), 0},
           trunc_case{-std::numeric_limits<double>::infinity(), 0},
           trunc_case{std::numeric_limits<double>::quiet_NaN(), 0},
       }) {
    EXPECT_EQ(trunc16(c.x), c.expected) << c.x;
  }
}

TEST_F(ResultHelpers, ScalarsReplaceTheTopEntry) {
  push_logical(e, 7);
  EXPECT_EQ(e.value_top->type, VT_LOGICAL);
  EXPECT_EQ(e.value_top->logical, 7);
  push_integer(e, -32768);
  EXPECT_EQ(e.value_top->type, VT_NUMERIC);
  EXPECT_EQ(e.value_top->number, -32768.0);
  push_number(e, 0.25);
  EXPECT_EQ(e.value_top->number, 0.25);
  push_date(e, -5);
  EXPECT_EQ(e.value_top->type, VT_DATE);
  EXPECT_EQ(e.value_top->day, -5);
  EXPECT_EQ(e.value_top, &e.value_stack[1]);
}

TEST_F(ResultHelpers, TextsAndViews) {
  char* p = new_text(e, 0);
  EXPECT_EQ(e.value_top->type, VT_CHARACTER);
  EXPECT_EQ(e.value_top->text.length, 0);
  EXPECT_EQ(e.value_top->text.text, p);
  EXPECT_EQ(p[0], 0);

  char source[] = "abcdef";
  push_text_view(e, text_desc{3, source});
  EXPECT_EQ(e.value_top->text.text, source);
  EXPECT_EQ(e.value_top->text.length, 3);

  char* copy = push_text_copy(e, text_desc{3, source + 1});
  EXPECT_NE(copy, source + 1);
  EXPECT_EQ(std::string(copy, 4), std::string("bcd\0", 4));
  EXPECT_EQ(e.value_top->text.length, 3);

  // A copy of the top entry's own text.
  copy = push_text_copy(e, e.value_top->text);
  EXPECT_EQ(std::string(copy), "bcd");

  static const char CONSTANT[] = "Unknown";
  push_cstring_view(e, CONSTANT);
  EXPECT_EQ(e.value_top->text.text, CONSTANT);
  EXPECT_EQ(e.value_top->text.length, 7);

  copy = push_cstring_copy(e, CONSTANT);
  EXPECT_NE(copy, CONSTANT);
  EXPECT_STREQ(copy, "Unknown");
  EXPECT_EQ(e.value_top->text.length, 7);

  EXPECT_EQ(empty_text().length, 0);
  EXPECT_EQ(empty_text().text[0], 0);
}

TEST_F(ResultHelpers, TextsThatCannotBeLeaveAValidEntryAndTheOthersAlone) {
  expr_value* below = e.value_top;
  below->number = 4.5;
  value_push(e);
  uint16_t used = e.string_space.used;

  EXPECT_EQ(code_of([&] { new_text(e, -1); }), ERR_STRING_SPACE_FULL);
  EXPECT_EQ(e.value_top->type, VT_CHARACTER);
  EXPECT_EQ(e.value_top->text.length, 0);
  EXPECT_EQ(e.string_space.used, used);

  // Exactly the free bytes (the NUL included) fit; one more does not.
  int16_t free_bytes = int16_t(e.string_space.capacity - e.string_space.used);
  EXPECT_EQ(code_of([&] { new_text(e, free_bytes); }), ERR_STRING_SPACE_FULL);
  EXPECT_EQ(e.value_top->text.length, 0);
  EXPECT_EQ(e.value_top->text.text[0], 0);
  EXPECT_EQ(code_of([&] { new_text(e, int16_t(free_bytes - 1)); }), 0);
  EXPECT_EQ(e.string_space.used, e.string_space.capacity);
  EXPECT_EQ(code_of([&] { new_text(e, 0); }), ERR_STRING_SPACE_FULL);

  EXPECT_EQ(below->type, VT_NUMERIC);
  EXPECT_EQ(below->number, 4.5);
  EXPECT_EQ(e.value_top, below + 1);
}

TEST_F(ResultHelpers, DispatcherRefusesUnknownNumbers) {
  expr_value* first = e.value_top;
  for (uint16_t fn : {uint16_t(FUNCTION_COUNT), uint16_t(255), uint16_t(0xFFFF)})
    EXPECT_EQ(code_of([&] { call_builtin(e, first, 0, fn); }), ERR_BUILTIN_NOT_PROVIDED) << fn;
  // ABS with its argument runs; with none, or with two, it is refused.
  const uint16_t abs_fn = uint16_t(function_number("ABS"));
  first->number = -2;
  call_builtin(e, first, 1, abs_fn);
  EXPECT_EQ(first->number, 2);
  EXPECT_EQ(code_of([&] { call_builtin(e, first, 0, abs_fn); }), ERR_WRONG_TYPE);
  EXPECT_EQ(code_of([&] { call_builtin(e, first, 2, abs_fn); }), ERR_WRONG_TYPE);
}

}  // namespace
