// Test support for the expression engine's tests: evaluation that reports the
// value or the raised code, expected results written compactly in case tables,
// and a fixture that owns a small table written by the test.
#ifndef EXPR_EXPR_TEST_SUPPORT_H
#define EXPR_EXPR_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "dbcore/error.h"
#include "expr/engine.h"
#include "expr/lex_cache.h"
#include "expr/value.h"
#include "table/dbf.h"
#include "testsupport/test_support.h"

namespace exprtest {

// What an evaluation gave: the raised code (0 for none) or the result.
struct outcome {
  error_code code = 0;
  value_type type = VT_NONE;
  double number = 0;  // numeric value, or memo block number
  int32_t day = 0;
  int logical = -1;
  std::string text;  // character value, or name
  long end = -1;     // offset of the stored end position (lenient mode)
  int depth = 0;     // value-stack entries in use after the evaluation
  int strings = 0;   // string-space bytes in use after it
};

// Evaluates text over table (nullptr: no current table); lenient mode stores
// where the expression ended. Every evaluation must leave no recovery frame.
// With a cache, the evaluation goes through it (lex_cache.h).
outcome evaluate(const std::string& text, table_handle* table = nullptr, bool lenient = false,
                 expr_lex_cache* cache = nullptr);
// The same on engine e rather than the default engine.
outcome evaluate(expr_engine& e, const std::string& text, table_handle* table, bool lenient = false,
                 expr_lex_cache* cache = nullptr);

// "error <code>" or "type <type>", for failure messages.
std::string describe(const outcome& o);

// An expected result, written compactly in case tables.
struct expect {
  static expect num(double v) { return {0, VT_NUMERIC, v, 0, -1, ""}; }
  static expect logic(bool v) { return {0, VT_LOGICAL, 0, 0, v ? 1 : 0, ""}; }
  static expect chars(std::string s) { return {0, VT_CHARACTER, 0, 0, -1, std::move(s)}; }
  static expect date(int32_t d) { return {0, VT_DATE, 0, d, -1, ""}; }
  static expect none() { return {0, VT_NONE, 0, 0, -1, ""}; }
  static expect error(error_code c) { return {c, VT_NONE, 0, 0, -1, ""}; }
  error_code code;
  value_type type;
  double number;
  int32_t day;
  int logical;
  std::string text;
};

// The outcome is the expected code, or no error and the expected type and
// value: numbers exactly (a NaN matches a NaN), logicals as 1 or 0.
void check(const outcome& o, const expect& e, const std::string& what);

// An expression and what it must give.
struct expr_case {
  std::string text;
  expect result;
};

// Evaluates every case over table and checks what it gave.
void check_cases(std::span<const expr_case> cases, table_handle* table = nullptr,
                 bool lenient = false);

// Shorthand tables for cases that all give one kind of result.
struct text_case {
  const char* expression;
  std::string expected;
};
struct number_case {
  const char* expression;
  double expected;
};
struct logical_case {
  const char* expression;
  bool expected;
};
struct error_case {
  const char* expression;
  error_code code;
};
void expect_texts(std::initializer_list<text_case> cases, table_handle* table = nullptr);
void expect_numbers(std::initializer_list<number_case> cases, table_handle* table = nullptr);
void expect_logicals(std::initializer_list<logical_case> cases, table_handle* table = nullptr);
void expect_errors(std::initializer_list<error_case> cases, table_handle* table = nullptr);

// Fields of the fixture table, record 1:
//   NAME C10 "ABC", AGE N5 "42", PAY N8.2 "1234.50", BORN D "19900115",
//   BLANKD D (blank), OK L "T", NOTES M10 "17", city C8 "Paris" (stored
//   lower case), EMPTYN N4 (blank).
const std::vector<testsupport::field_spec>& fixture_fields();
std::vector<testsupport::record_spec> fixture_records();

int32_t day_of(int y, int m, int d);

// A fixture that owns a table written by the test (the fixture table above,
// or one given to reopen); every tagged block is back to zero and no file or
// recovery frame is left open after each test.
class ExprTable : public ::testing::Test {
 protected:
  testsupport::temp_dir dir;
  table_handle* table = nullptr;
  int reopened = 0;

  void SetUp() override;
  void TearDown() override;
  table_handle* open_table(const std::vector<testsupport::field_spec>& fields,
                           const std::vector<testsupport::record_spec>& records,
                           const std::string& name = "t.dbf");
  // Replaces the fixture table by one with these fields and records.
  void reopen(const std::vector<testsupport::field_spec>& fields,
              const std::vector<testsupport::record_spec>& records);
  outcome strict(const std::string& text) { return evaluate(text, table, false); }
  outcome lenient(const std::string& text) { return evaluate(text, table, true); }
  // Every case over the fixture's table.
  void run(std::span<const expr_case> cases, bool lenient_mode = false) {
    check_cases(cases, table, lenient_mode);
  }
};

}  // namespace exprtest

#endif  // EXPR_EXPR_TEST_SUPPORT_H
