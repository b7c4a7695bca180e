#include "expr/expr_test_support.h"

#include <cmath>

#include "dbcore/memory.h"
#include "dbcore/platform.h"
#include "expr/dates.h"
#include "expr/engine.h"
#include "expr/parser.h"

namespace exprtest {

outcome evaluate(const std::string& text, table_handle* table, bool lenient,
                 expr_lex_cache* cache) {
  return evaluate(expr_default_engine(), text, table, lenient, cache);
}

outcome evaluate(expr_engine& engine, const std::string& text, table_handle* table, bool lenient,
                 expr_lex_cache* cache) {
  outcome o;
  const char* end = nullptr;
  try {
    expr_value* v =
        expr_evaluate_cached(engine, text.c_str(), lenient ? &end : nullptr, table, cache);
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
  o.depth = int(engine.value_top - &engine.value_stack[0]);
  o.strings = engine.string_space.used;
  EXPECT_EQ(frame_depth(), 0) << text << ": a recovery frame was left behind";
  return o;
}

std::string describe(const outcome& o) {
  if (o.code != 0) return "error " + std::to_string(o.code);
  return "type " + std::to_string(o.type);
}

void check(const outcome& o, const expect& e, const std::string& what) {
  // When an error is expected only its code counts; the other members are not compared.
  if (e.code != 0) {
    EXPECT_EQ(o.code, e.code) << what << ": " << describe(o);
    return;
  }
  // ASSERT_EQ returns from check alone, so a caller's loop goes on with its next case. The type
  // must agree before the switch, as evaluate fills in only the member that belongs to it.
  ASSERT_EQ(o.code, 0) << what;
  ASSERT_EQ(o.type, e.type) << what << ": " << describe(o);
  switch (e.type) {
    case VT_NUMERIC:
      // A NaN is unequal even to itself, so EXPECT_EQ would fail on a correct result.
      if (std::isnan(e.number))
        EXPECT_TRUE(std::isnan(o.number)) << what;
      else
        EXPECT_EQ(o.number, e.number) << what;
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
    // Names, memos and empty results are checked by type only.
    default:
      break;
  }
}

void check_cases(std::span<const expr_case> cases, table_handle* table, bool lenient) {
  for (const expr_case& c : cases) check(evaluate(c.text, table, lenient), c.result, c.text);
}

void expect_texts(std::initializer_list<text_case> cases, table_handle* table) {
  for (const text_case& c : cases)
    check(evaluate(c.expression, table), expect::chars(c.expected), c.expression);
}

void expect_numbers(std::initializer_list<number_case> cases, table_handle* table) {
  for (const number_case& c : cases)
    check(evaluate(c.expression, table), expect::num(c.expected), c.expression);
}

void expect_logicals(std::initializer_list<logical_case> cases, table_handle* table) {
  for (const logical_case& c : cases)
    check(evaluate(c.expression, table), expect::logic(c.expected), c.expression);
}

void expect_errors(std::initializer_list<error_case> cases, table_handle* table) {
  for (const error_case& c : cases)
    check(evaluate(c.expression, table), expect::error(c.code), c.expression);
}

const std::vector<testsupport::field_spec>& fixture_fields() {
  // The order matters: each record in fixture_records lists its values in this order, one for each
  // field.
  static const std::vector<testsupport::field_spec> f = {
      {"NAME", 'C', 10},  {"AGE", 'N', 5},    {"PAY", 'N', 8, 2},
      {"BORN", 'D', 8},   {"BLANKD", 'D', 8}, {"OK", 'L', 1},
      {"NOTES", 'M', 10}, {"city", 'C', 8},   {"EMPTYN", 'N', 4},
  };
  return f;
}

std::vector<testsupport::record_spec> fixture_records() {
  return {
      {{"ABC", "42", "1234.50", "19900115", "", "T", "17", "Paris", ""}},
      {{"ab  ", "-7", "0.5", "1990 1 5", "", "F", "0", "Rome", ""}},
  };
}

int32_t day_of(int y, int m, int d) { return date_to_daynum(y, m, d); }

void ExprTable::SetUp() { table = open_table(fixture_fields(), fixture_records()); }

// The caller owns the returned handle and must close it with dbf_close.
table_handle* ExprTable::open_table(const std::vector<testsupport::field_spec>& fields,
                                    const std::vector<testsupport::record_spec>& records,
                                    const std::string& name) {
  std::string path = dir.file(name);
  testsupport::write_file(path, testsupport::dbf_bytes(fields, records));
  return dbf_open(path.c_str(), 0);
}

void ExprTable::reopen(const std::vector<testsupport::field_spec>& fields,
                       const std::vector<testsupport::record_spec>& records) {
  if (table != nullptr) dbf_close(table);
  // Cleared before the new table is opened, so that if opening raises, TearDown does not close the
  // old handle a second time.
  table = nullptr;
  // The counter gives each table its own file, "t1.dbf", then "t2.dbf", beside the first "t.dbf".
  table = open_table(fields, records, "t" + std::to_string(++reopened) + ".dbf");
}

void ExprTable::TearDown() {
  if (table != nullptr) dbf_close(table);
  // Must come before the counts below, which would otherwise include blocks the engine still
  // holds.
  expr_shutdown();
  for (mem_tag t = 0; t < MEM_TAG_COUNT; ++t)
    EXPECT_EQ(memory_usage(t).blocks, 0) << "tag " << t;
  EXPECT_EQ(plat_open_count(), 0);
  EXPECT_EQ(frame_depth(), 0);
}

}  // namespace exprtest
