#include "expr/value.h"

#include <gtest/gtest.h>

#include <cstring>

#include "dbcore/error.h"
#include "dbcore/memory.h"
#include "expr/engine.h"
#include "expr/expr_test_support.h"
#include "testsupport/raised.h"

namespace {

// The engine exprtest::evaluate evaluates on.
expr_engine& eng = expr_default_engine();

struct StringSpace : ::testing::Test {
  void SetUp() override { string_space_reset(eng); }
  void TearDown() override {
    string_space_free(eng);
    EXPECT_EQ(memory_usage(TAG_STRING_SPACE).blocks, 0);
  }
};

TEST_F(StringSpace, IsOneBlockUnderItsTagKeptAcrossResets) {
  char* base = eng.string_space.base;
  EXPECT_EQ(memory_usage(TAG_STRING_SPACE).blocks, 1);
  EXPECT_EQ(eng.string_space.capacity, STRING_SPACE_SIZE);
  string_alloc(eng, 100);
  string_space_reset(eng);
  EXPECT_EQ(eng.string_space.base, base);
  EXPECT_EQ(eng.string_space.used, 0);
  EXPECT_EQ(eng.string_space.last, nullptr);
  EXPECT_EQ(memory_usage(TAG_STRING_SPACE).blocks, 1);
}

TEST_F(StringSpace, ExactlyTheRemainingBytesFitOneMoreDoesNot) {
  char* a = string_alloc(eng, 500);
  char* b = string_alloc(eng, 12);
  EXPECT_EQ(b, a + 500);
  EXPECT_EQ(eng.string_space.used, 512);
  EXPECT_EQ(code_of([&] { string_alloc(eng, 1); }), ERR_STRING_SPACE_FULL);
  EXPECT_EQ(eng.string_space.used, 512);
  string_space_reset(eng);
  EXPECT_EQ(code_of([&] { string_alloc(eng, 513); }), ERR_STRING_SPACE_FULL);
  EXPECT_EQ(code_of([&] { string_alloc_size(eng, 70000); }), ERR_STRING_SPACE_FULL);
  EXPECT_NE(string_alloc(eng, 512), nullptr);
}

TEST_F(StringSpace, OnlyTheLatestAllocationIsGivenBackAndOnlyOnce) {
  char* a = string_alloc(eng, 10);
  char* b = string_alloc(eng, 20);
  string_release(eng, a);  // not the latest: ignored
  EXPECT_EQ(eng.string_space.used, 30);
  string_release(eng, b);
  EXPECT_EQ(eng.string_space.used, 10);
  string_release(eng, b);  // second time: ignored
  EXPECT_EQ(eng.string_space.used, 10);
  string_release(eng, a);  // the undo is one step deep
  EXPECT_EQ(eng.string_space.used, 10);
  EXPECT_EQ(string_alloc(eng, 5), b);
}

TEST_F(StringSpace, MakeTerminatedCopiesOnlyWhenNeeded) {
  char* t = string_alloc(eng, 4);
  std::memcpy(t, "abc", 4);
  uint16_t used = eng.string_space.used;
  EXPECT_EQ(make_terminated(eng, text_desc{3, t}), t);
  EXPECT_EQ(eng.string_space.used, used);

  // A view of the first two characters is followed by 'c', not by a zero.
  char* copy = make_terminated(eng, text_desc{2, t});
  EXPECT_NE(copy, t);
  EXPECT_STREQ(copy, "ab");
  EXPECT_EQ(eng.string_space.used, used + 3);

  char* empty = make_terminated(eng, text_desc{0, nullptr});
  EXPECT_STREQ(empty, "");
}

TEST(ValueStack, HoldsTwentyNineValuesAboveTheBase) {
  value_stack_reset(eng);
  for (int i = 1; i < VALUE_STACK_SIZE; ++i) EXPECT_EQ(value_push(eng), &eng.value_stack[i]);
  EXPECT_EQ(code_of([&] { value_push(eng); }), ERR_STACK_FULL);
  EXPECT_EQ(eng.value_top, &eng.value_stack[VALUE_STACK_SIZE - 1]);
  value_stack_reset(eng);
  EXPECT_EQ(eng.value_top->type, VT_NONE);
}

// A top-level evaluation starts with the whole string space free again.
TEST_F(StringSpace, EachEvaluationStartsWithAnEmptySpace) {
  std::string long_literal = "'" + std::string(509, 'x') + "'";  // 510 bytes with its zero
  exprtest::outcome o = exprtest::evaluate(long_literal, nullptr, true);
  ASSERT_EQ(o.code, 0);
  EXPECT_EQ(eng.string_space.used, 510);
  o = exprtest::evaluate(long_literal, nullptr, true);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.text.size(), 509u);
  o = exprtest::evaluate("'" + std::string(512, 'x') + "'", nullptr, true);
  EXPECT_EQ(o.code, ERR_STRING_SPACE_FULL);
}

}  // namespace
