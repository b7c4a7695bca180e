#include "expr/parser.h"

#include <gtest/gtest.h>

#include <string>

#include "expr/engine.h"
#include "expr/expr_test_support.h"
#include "expr/parse_state.h"

namespace {

// The engine exprtest::evaluate evaluates on.
expr_engine& eng = expr_default_engine();

using exprtest::expect;
using row = exprtest::expr_case;

class Parser : public exprtest::ExprTable {};

std::string repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

TEST_F(Parser, PrecedenceAndAssociativity) {
  const row cases[] = {
      {"1 + 2 * 3", expect::num(7)},
      {"(1 + 2) * 3", expect::num(9)},
      {"2 ** 3 ** 2", expect::num(64)},  // left to right
      {"2 ^ 3 ^ 2", expect::num(64)},
      {"-2 ** 2", expect::num(4)},  // prefix minus binds tightest
      {"2 * -3", expect::num(-6)},
      {"10 - 2 - 3", expect::num(5)},
      {"100 / 10 / 2", expect::num(5)},
      {"2 * 3 + 4 * 5", expect::num(26)},
      {"2 + 3 * 4 ** 2", expect::num(50)},
      {"1 - -1", expect::num(2)},
      {"- (2 + 3)", expect::num(-5)},
      {"((((7))))", expect::num(7)},
      {"2 + 3 = 5", expect::logic(true)},
      {"1 < 2 .AND. 2 < 3", expect::logic(true)},
      {".NOT. 1 = 2", expect::logic(true)},           // .NOT. (1 = 2)
      {".NOT. .T. .AND. .F.", expect::logic(false)},  // (.NOT. .T.) .AND. .F.
      {".NOT. .F. .AND. .F.", expect::logic(false)},
      {".T. .OR. .T. .AND. .F.", expect::logic(true)},  // .T. .OR. (.T. .AND. .F.)
      {".F. .AND. .T. .OR. .T.", expect::logic(true)},
      {".NOT. NAME = 'ABC'", expect::logic(false)},
      {"'a' + 'b' $ 'xaby'", expect::logic(true)},
      {"X->AGE * 2", expect::num(84)},
      {"\t1\t+\t2 ", expect::num(3)},
      {"  AGE", expect::num(42)},
  };
  run(cases);
}

TEST_F(Parser, Errors) {
  const row cases[] = {
      {"()", expect::error(ERR_MISSING_OPERAND)},
      {")", expect::error(ERR_MISSING_OPERAND)},
      {"1 +", expect::error(ERR_MISSING_OPERAND)},
      {"(1 +)", expect::error(ERR_MISSING_OPERAND)},
      {"-", expect::error(ERR_MISSING_OPERAND)},
      {"(1", expect::error(ERR_OPEN_PAREN)},
      {"((1)", expect::error(ERR_OPEN_PAREN)},
      {"1)", expect::error(ERR_UNOPENED_PAREN)},
      {"UPPER(NAME", expect::error(ERR_OPEN_PAREN)},
      {"XYZZY(1)", expect::error(ERR_UNKNOWN_FUNCTION)},
      {"XYZZY(1 +", expect::error(ERR_UNKNOWN_FUNCTION)},  // looked up before the arguments
      {"SUB(1)", expect::error(ERR_UNKNOWN_FUNCTION)},
      {"SUBSTRING(1)", expect::error(ERR_UNKNOWN_FUNCTION)},
      {"ZZZZ(1)", expect::error(ERR_UNKNOWN_FUNCTION)},
      {"5(1)", expect::error(ERR_CALL_NOT_NAME)},
      {"'a'(1)", expect::error(ERR_CALL_NOT_NAME)},
      {"(1 + 2)(3)", expect::error(ERR_CALL_NOT_NAME)},
      {"1 .NOT. 2", expect::error(ERR_NOT_AFTER_OPERAND)},
      {"1 ! 2", expect::error(ERR_NOT_AFTER_OPERAND)},
      {"* 2", expect::error(ERR_CANNOT_BEGIN_OPERAND)},
      {"/", expect::error(ERR_CANNOT_BEGIN_OPERAND)},
      {"= 1", expect::error(ERR_CANNOT_BEGIN_OPERAND)},
      {"[1]", expect::error(ERR_CANNOT_BEGIN_OPERAND)},
      {"1[2]", expect::error(ERR_MISAPPLIED)},  // the "[" entry applied by "]"
      {"(1]", expect::error(ERR_MISAPPLIED)},   // "]" applies the open "("
      {"(1[2)", expect::error(ERR_MISAPPLIED)},
      {"1[2", expect::error(ERR_OPEN_BRACKET)},
      {"1[2)", expect::error(ERR_PAREN_CLOSES_BRACKET)},
      {"1]", expect::error(ERR_MISSING_OPERAND)},
      {"1 2", expect::error(ERR_OPERAND_AFTER_OPERAND)},
      {"1 }", expect::error(ERR_OPERAND_AFTER_OPERAND)},
      {"1 + }", expect::error(ERR_NO_OPERAND)},
      {"}", expect::error(ERR_NO_OPERAND)},
      {", 1", expect::error(ERR_NO_OPERAND)},
      {"1,", expect::error(ERR_OPERAND_AFTER_OPERAND)},
      {"MAX(,1)", expect::error(ERR_CANNOT_BEGIN_OPERAND)},
      {"ABS(1,,2)", expect::error(ERR_CANNOT_BEGIN_OPERAND)},
      {"NOPE", expect::error(ERR_NO_FIELD)},
  };
  run(cases);
}

TEST_F(Parser, LenientModeStopsQuietly) {
  struct stop_row {
    std::string text;
    expect result;
    long end;
  } cases[] = {
      {"NAME, AGE", expect::chars("ABC       "), 4},
      {"NAME AGE", expect::chars("ABC       "), 5},
      {"NAME }", expect::chars("ABC       "), 5},
      {"AGE + 1 2", expect::num(43), 8},
      {"1\n+ 2", expect::num(1), 1},
      {"} 1", expect::none(), 0},
      {"", expect::none(), 0},
      {"   ", expect::none(), 3},
      {"AGE", expect::num(42), 3},
      {"(1 2)", expect::error(ERR_OPEN_PAREN), -1},
      {"(NAME, AGE)", expect::error(ERR_OPEN_PAREN), -1},
      {"1 + }", expect::error(ERR_MISSING_OPERAND), -1},  // stops at "}" with "+" waiting
      {"'abc", expect::error(ERR_UNCLOSED_STRING), -1},
  };
  for (const stop_row& c : cases) {
    exprtest::outcome o = lenient(c.text);
    exprtest::check(o, c.result, c.text);
    if (c.end >= 0) {
      EXPECT_EQ(o.end, c.end) << c.text;
    }
  }
}

TEST_F(Parser, EmptyTextIsTheBaseEntry) {
  for (const char* text : {"", "  ", "\t "}) {
    expr_value* v = expr_evaluate(text, nullptr, table);
    EXPECT_EQ(v, &eng.value_stack[0]) << '"' << text << '"';
    EXPECT_EQ(v->type, VT_NONE);
  }
}

// The operator stack holds 15 pending entries above a parse's bottom.
TEST_F(Parser, OperatorStackLimit) {
  exprtest::check(strict(repeat("(", 15) + "1" + repeat(")", 15)), expect::num(1), "15 groups");
  exprtest::check(strict(repeat("(", 16) + "1" + repeat(")", 16)), expect::error(ERR_STACK_FULL),
                  "16 groups");
  // A waiting "+" takes an entry as a group does.
  exprtest::check(strict(repeat("1+(", 7) + "1" + repeat(")", 7)), expect::num(8),
                  "7 groups after a waiting + each");
  exprtest::check(strict(repeat("1+(", 7) + "1+(1)" + repeat(")", 7)),
                  expect::error(ERR_STACK_FULL), "one more waiting +");
  exprtest::check(strict(repeat("-", 15) + "1"), expect::num(-1), "15 prefix minus");
  exprtest::check(strict(repeat("-", 16) + "1"), expect::error(ERR_STACK_FULL), "16 prefix minus");
  // Deeply nested text of any length ends in the same clear error.
  exprtest::check(lenient(repeat("(", 5000)), expect::error(ERR_STACK_FULL), "5000 groups");
}

// A call's name leaves the value stack at its "(", so 29 arguments can be
// read; the 30th value would be a 30th entry.
TEST_F(Parser, ValueStackLimitInAnArgumentList) {
  std::string args29 = "1" + repeat(",1", 28);
  // 29 values are read, then the 29th argument fails its mask (0) first.
  exprtest::check(strict("MAX(" + args29 + ")"), expect::error(ERR_WRONG_TYPE), "29 arguments");
  exprtest::check(strict("MAX(" + args29 + ",1)"), expect::error(ERR_STACK_FULL), "30 arguments");
  exprtest::check(strict("MAX(" + args29 + ",1"), expect::error(ERR_STACK_FULL),
                  "30 arguments, open");
  // Without a call the values pile up in a group inside a call likewise.
  exprtest::check(strict("MAX((" + args29 + ",1))"), expect::error(ERR_STACK_FULL),
                  "30 in a group");
}

// A call names a function exactly or, from four letters on, by the start of
// the first name that follows it in byte order; case does not matter.
TEST_F(Parser, FunctionNamesAndAbbreviations) {
  const row cases[] = {
      {"ABS(-2)", expect::num(2)},                  // the first name
      {"YEAR(CTOD('1/2/88'))", expect::num(1988)},  // the last name
      {"STR(5, 2)", expect::chars(" 5")},
      {"MOD(7, 3)", expect::num(1)},
      {"DAY(DATE()) >= 1", expect::logic(true)},
      {"Subs('abcde', 2, 2)", expect::chars("bc")},
      {"SUBST('abcde', 2, 2)", expect::chars("bc")},
      {"REPL('ab', 2)", expect::chars("abab")},
      {"REPLICA('x', 2)", expect::chars("xx")},
      {"ISUP('a')", expect::logic(false)},
      {"SPAC(2)", expect::chars("  ")},  // SPACE comes before SPAN
      {"PROC()", expect::error(0x4010)},  // a known name without a behaviour
      {"SPA(2)", expect::error(0x400c)},  // three letters abbreviate nothing
      {"ISU('A')", expect::error(0x400c)},
      {"EVA('1')", expect::error(0x400c)},
      {"AAAA(1)", expect::error(0x400c)},    // before the first name
      {"WWIDTHS()", expect::error(0x400c)},  // after the last name
      {"SUBSTRX('a', 1)", expect::error(0x400c)},
  };
  run(cases);
}

TEST_F(Parser, Calls) {
  const row cases[] = {
      {"ABS(-3)", expect::num(3)},
      {"abs (-3)", expect::num(3)},
      {"ABS(1,)", expect::num(1)},
      {"ABS(1, 2)", expect::error(ERR_WRONG_TYPE)},  // the second position has mask 0
      {"ABS('a')", expect::error(ERR_WRONG_TYPE)},
      {"ABS(NAME)", expect::error(ERR_WRONG_TYPE)},  // names are resolved before the check
      {"ABS(AGE) + 1", expect::num(43)},
      {"SUBSTR(NAME, 1, 3)", expect::chars("ABC")},
      {"substr (name,1,3)", expect::chars("ABC")},
      {"SUBS(NAME,1,3)", expect::chars("ABC")},
      {"IIF((.T., 1, 2))", expect::num(1)},  // a group's values are arguments
      {"IIF((.F., 1), 2)", expect::num(2)},
      {"MAX(1 + 2, 2 * 2)", expect::num(4)},
      {"MAX(ABS(-5), 4)", expect::num(5)},
      {"LEN(UPPER(NAME) + 'x')", expect::num(11)},
      {"EXP(1)", expect::error(ERR_BUILTIN_NOT_PROVIDED)},
      {"EXP('1')", expect::error(ERR_WRONG_TYPE)},
      {"ABS(1[2)", expect::error(ERR_PAREN_CLOSES_BRACKET)},  // "[" evaluates the open call early
      {"UPPER(X->NAME)", expect::chars("ABC       ")},
  };
  run(cases);
  // A call without arguments leaves one entry.
  expr_value* v = expr_evaluate("DATE()", nullptr, table);
  EXPECT_EQ(v, &eng.value_stack[1]);
  EXPECT_EQ(v->type, VT_DATE);
  v = expr_evaluate("1 + LEN(DTOC(DATE()))", nullptr, table);
  EXPECT_EQ(v, &eng.value_stack[1]);
  EXPECT_EQ(v->number, 11);
}

// A nested parse leaves the outer one exactly as it found it, also when it
// fails, so the outer parse goes on reading after the call.
TEST_F(Parser, NestedParsesRestoreTheOuterState) {
  const row cases[] = {
      {"EVAL('2*3') + 1", expect::num(7)},
      {"EVAL('EVAL(\"AGE\") + 1') * 2", expect::num(86)},
      {"TYPE('1+') + TYPE('NAME') + TYPE('1 2')", expect::chars("UCU")},
      {"TYPE('NOPE') = 'U' .AND. AGE = 42", expect::logic(true)},
      {"EVAL('1 2')", expect::error(ERR_OPERAND_AFTER_OPERAND)},
      {"EVAL('1 +')", expect::error(ERR_MISSING_OPERAND)},
      {"EVAL('NAME }')", expect::error(ERR_OPERAND_AFTER_OPERAND)},
      {"EVAL('1 + }')", expect::error(ERR_NO_OPERAND)},
      {"EVAL('(1')", expect::error(ERR_OPEN_PAREN)},
  };
  run(cases);
  expr_value* v = expr_evaluate("TYPE('(((') + 'x'", nullptr, table);
  EXPECT_EQ(v, &eng.value_stack[1]);
}

TEST_F(Parser, NestedStacksShareTheirLimits) {
  // A field that evaluates itself ends at a stack limit, not in a loop: each
  // nested level adds its call entry to the one operator stack.
  reopen({{"SELF", 'C', 10}, {"TWICE", 'C', 12}}, {{{"EVAL(SELF)", "EVAL(\"1\")"}}});
  exprtest::check(strict("EVAL(SELF)"), expect::error(ERR_STACK_FULL), "self evaluation");
  exprtest::check(lenient("EVAL(TWICE) + 1"), expect::num(2), "a field holding a call");
}

TEST_F(Parser, ExprParseSavesAndRestoresTheWholeState) {
  string_space_reset(eng);
  value_stack_reset(eng);
  eng.table = table;
  const char* outer_text = "outer";
  parse_state before = {&eng.operator_stack[3], 1, outer_text + 2, 1, nullptr};
  eng.parse = before;
  int frames = frame_depth();
  for (const char* text : {"1 + 2", "1 +", "NAME"}) {
    try {
      expr_parse(eng, text, nullptr);
    } catch (const db_error&) {
    }
    EXPECT_EQ(eng.parse.op_top, before.op_top) << text;
    EXPECT_EQ(eng.parse.after_operand, before.after_operand) << text;
    EXPECT_EQ(eng.parse.cursor, before.cursor) << text;
    EXPECT_EQ(eng.parse.lenient_end, before.lenient_end) << text;
    EXPECT_EQ(frame_depth(), frames) << text;
  }
  eng.parse.op_top = &eng.operator_stack[0];
}

}  // namespace
