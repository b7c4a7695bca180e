// Test support for the expression engine's tests: a small table written by the
// test, and evaluation that reports either the value or the raised code.
#ifndef EXPR_PARSE_TEST_SUPPORT_H
#define EXPR_PARSE_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dbcore/error.h"
#include "dbcore/memory.h"
#include "dbcore/platform.h"
#include "expr/dates.h"
#include "expr/lexer.h"
#include "expr/parser.h"
#include "expr/value.h"
#include "table/dbf.h"
#include "testsupport/test_support.h"

namespace exprtest {

// What an evaluation gave: the raised code (0 for none) or the result.
struct outcome {
  error_code code = 0;
  value_type type = VT_NONE;
  double number = 0;
  int32_t day = 0;
  int logical = -1;
  std::string text;  // character value, or name
  long end = -1;     // offset of the stored end position (lenient mode)
};

inline outcome evaluate(const std::string& text, table_handle* table, bool lenient) {
  outcome o;
  const char* end = nullptr;
  try {
    expr_value* v = expr_evaluate(text.c_str(), lenient ? &end : nullptr, table);
    o.type = v->type;
    switch (v->type) {
      case VT_NUMERIC:
        o.number = v->number;
        break;
      case VT_DATE:
        o.day = v->day;
        break;
      case VT_LOGICAL:
        o.logical = v->logical;
        break;
      case VT_CHARACTER:
        o.text.assign(v->text.text, size_t(v->text.length));
        break;
      case VT_NAME:
        o.text = v->name;
        break;
      case VT_MEMO:
        o.number = v->memo;
        break;
      default:
        break;
    }
    if (end != nullptr) o.end = long(end - text.c_str());
  } catch (const db_error& e) {
    o.code = e.code();
  }
  return o;
}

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

inline void check(const outcome& o, const expect& e, const std::string& what) {
  if (e.code != 0) {
    EXPECT_EQ(o.code, e.code) << what;
    return;
  }
  ASSERT_EQ(o.code, 0) << what;
  ASSERT_EQ(o.type, e.type) << what;
  switch (e.type) {
    case VT_NUMERIC:
      if (std::isnan(e.number))
        EXPECT_TRUE(std::isnan(o.number)) << what;
      else
        EXPECT_DOUBLE_EQ(o.number, e.number) << what;
      break;
    case VT_LOGICAL:
      EXPECT_EQ(o.logical, e.logical) << what;
      break;
    case VT_CHARACTER:
      EXPECT_EQ(o.text, e.text) << what;
      break;
    case VT_DATE:
      EXPECT_EQ(o.day, e.day) << what;
      break;
    default:
      break;
  }
}

// Fields of the fixture table, record 1:
//   NAME C10 "ABC", AGE N5 "42", PAY N8.2 "1234.50", BORN D "19900115",
//   BLANKD D (blank), OK L "T", NOTES M10 "17", city C8 "Paris" (stored
//   lower case), EMPTYN N4 (blank).
inline const std::vector<testsupport::field_spec>& fixture_fields() {
  static const std::vector<testsupport::field_spec> f = {
      {"NAME", 'C', 10},  {"AGE", 'N', 5},    {"PAY", 'N', 8, 2},
      {"BORN", 'D', 8},   {"BLANKD", 'D', 8}, {"OK", 'L', 1},
      {"NOTES", 'M', 10}, {"city", 'C', 8},   {"EMPTYN", 'N', 4},
  };
  return f;
}

inline std::vector<testsupport::record_spec> fixture_records() {
  return {
      {{"ABC", "42", "1234.50", "19900115", "", "T", "17", "Paris", ""}},
      {{"ab  ", "-7", "0.5", "1990 1 5", "", "F", "0", "Rome", ""}},
  };
}

inline int32_t day_of(int y, int m, int d) { return date_to_daynum(y, m, d); }

// A fixture that owns a table written by the test; every tagged block is back
// to zero and no file left open after each test.
class ExprTable : public ::testing::Test {
 protected:
  testsupport::temp_dir dir;
  table_handle* table = nullptr;
  int reopened = 0;

  void SetUp() override { table = open_table(fixture_fields(), fixture_records()); }
  table_handle* open_table(const std::vector<testsupport::field_spec>& fields,
                           const std::vector<testsupport::record_spec>& records,
                           const std::string& name = "t.dbf") {
    std::string path = dir.file(name);
    testsupport::write_file(path, testsupport::dbf_bytes(fields, records));
    return dbf_open(path.c_str(), 0);
  }
  // Replaces the fixture table by one with these fields and records.
  void reopen(const std::vector<testsupport::field_spec>& fields,
              const std::vector<testsupport::record_spec>& records) {
    if (table != nullptr) dbf_close(table);
    table = nullptr;
    table = open_table(fields, records, "t" + std::to_string(++reopened) + ".dbf");
  }
  void TearDown() override {
    if (table != nullptr) dbf_close(table);
    expr_shutdown();
    for (mem_tag t = 0; t < MEM_TAG_COUNT; ++t) EXPECT_EQ(memory_usage(t).blocks, 0) << "tag " << t;
    EXPECT_EQ(plat_open_count(), 0);
    EXPECT_EQ(frame_depth(), 0);
  }
  outcome strict(const std::string& text) { return evaluate(text, table, false); }
  outcome lenient(const std::string& text) { return evaluate(text, table, true); }
};

}  // namespace exprtest

#endif  // EXPR_PARSE_TEST_SUPPORT_H
