// Engines side by side: what one evaluation leaves (its result, the last
// mismatch, the unknown field name) belongs to its engine alone, and two
// engines on two threads, each over its own handle of one table, give what
// one engine gives alone, values and errors alike.
#include "expr/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "dbcore/error.h"
#include "expr/expr_test_support.h"
#include "expr/lex_cache.h"
#include "expr/mismatch.h"
#include "expr/parser.h"
#include "table/dbf.h"

namespace {

using exprtest::ExprTable;
using testsupport::field_spec;
using testsupport::record_spec;

constexpr int RECORDS = 120;

// Keys that read every kind of field, format numbers and dates (STR, DTOC,
// DTOS), nest (EVAL, TYPE) and fail in several ways, depending on the record.
const char* const KEYS[] = {
    "UPPER(NAME)+CODE",        "STR(PRICE,10,2)+DTOC(BORN)",
    "EVAL(FORMULA)",           "TYPE(FORMULA)+DTOS(BORN+RECNO())",
    "IIF(PRICE<0,NAME,PRICE)", "NAME",
};
constexpr size_t KEY_COUNT = sizeof KEYS / sizeof KEYS[0];

// A formula per record: a number, a type mismatch, an unknown field (of a
// name of its own), a failing built-in, a date text, a nested TYPE.
std::string formula_of(int r) {
  switch (r % 6) {
    case 0:
      return "PRICE*2";
    case 1:
      return "NAME+PRICE";
    case 2:
      return "NOSUCH" + std::to_string(r);
    case 3:
      return "SUBSTR(NAME,-1)";
    case 4:
      return "DTOC(BORN+" + std::to_string(r) + ")";
    default:
      return "TYPE('1 +')+CODE";
  }
}

std::vector<field_spec> fields() {
  return {{"NAME", 'C', 10},
          {"CODE", 'C', 4},
          {"PRICE", 'N', 8, 2},
          {"BORN", 'D', 8},
          {"FORMULA", 'C', 24}};
}

std::vector<record_spec> records() {
  std::vector<record_spec> rows;
  for (int r = 1; r <= RECORDS; ++r) {
    char born[16];
    std::snprintf(born, sizeof born, "19%02d%02d%02d", 50 + r % 40, 1 + r % 12, 1 + r % 28);
    rows.push_back({{std::string(1, char('a' + r % 26)) + "bc" + std::to_string(r),
                     "C" + std::to_string(r % 97), std::to_string((r * 37) % 1000 - 300) + ".25",
                     r % 11 == 0 ? "" : born, formula_of(r)}});
  }
  return rows;
}

// What an evaluation on e gave, with what e kept about its failure.
std::string outcome_on(expr_engine& e, table_handle* table, const char* key,
                       expr_lex_cache* cache) {
  exprtest::outcome o = exprtest::evaluate(e, key, table, false, cache);
  std::string s = exprtest::describe(o);
  if (o.code == 0) {
    char number[32];
    std::snprintf(number, sizeof number, "%a", o.number);
    s +=
        " " + o.text + " " + number + " " + std::to_string(o.day) + " " + std::to_string(o.logical);
  } else if (o.code == ERR_WRONG_TYPE) {
    const expr_mismatch& m = expr_last_mismatch(e);
    s += " at " + std::string(m.what ? m.what : "?");
    for (int i = 0; i < m.count; ++i) s += " " + std::to_string(m.types[i]);
  } else if (o.code == ERR_NO_FIELD) {
    s += " name " + std::string(expr_unknown_field(e));
  }
  return s;
}

// Every key on every record, passes times over, each key served by a lexer
// cache of its own as an index's key is.
std::vector<std::string> run_keys(expr_engine& e, table_handle* table, int passes) {
  std::vector<expr_lex_cache*> caches;
  for (size_t k = 0; k < KEY_COUNT; ++k) caches.push_back(expr_lex_cache_new());
  std::vector<std::string> out;
  for (int pass = 0; pass < passes; ++pass) {
    for (int r = 1; r <= RECORDS; ++r) {
      dbf_goto(table, r, dbf_move::RECORD);
      for (size_t k = 0; k < KEY_COUNT; ++k)
        out.push_back(std::to_string(r) + " " + KEYS[k] + ": " +
                      outcome_on(e, table, KEYS[k], caches[k]));
    }
  }
  for (expr_lex_cache* c : caches) expr_lex_cache_free(c);
  return out;
}

class Engines : public ExprTable {
 protected:
  void SetUp() override {
    ExprTable::SetUp();
    reopen(fields(), records());
  }
};

// The results the test relies on are there: each kind of outcome occurs.
TEST_F(Engines, TheKeysMeetEveryKindOfOutcome) {
  expr_engine e;
  std::string all;
  for (const std::string& s : run_keys(e, table, 1)) all += s + "\n";
  const std::string wrong_type = "error " + std::to_string(ERR_WRONG_TYPE);
  for (const std::string& seen :
       {wrong_type + " at + 16 1\n", "error " + std::to_string(ERR_NO_FIELD) + " name NOSUCH2\n",
        "error " + std::to_string(ERR_BUILTIN_SUBSTR_START) + "\n", std::string("type 16 "),
        std::string("type 1 ")})
    EXPECT_NE(all.find(seen), std::string::npos) << seen;
}

// A result, the last mismatch and the unknown field name stay as their
// engine left them while another engine evaluates and fails.
TEST_F(Engines, WhatAnEvaluationLeavesBelongsToItsEngine) {
  expr_engine first;
  expr_engine second;
  dbf_goto(table, 1, dbf_move::RECORD);
  expr_value* kept = expr_evaluate(first, "UPPER(NAME)+'!'", nullptr, table);
  ASSERT_EQ(kept->type, VT_CHARACTER);
  const std::string text(kept->text.text, size_t(kept->text.length));
  const std::string wrong_type = "error " + std::to_string(ERR_WRONG_TYPE);
  EXPECT_EQ(outcome_on(first, table, "NAME+1", nullptr), wrong_type + " at + 16 1");
  expr_value* again = expr_evaluate(first, "UPPER(NAME)+'!'", nullptr, table);

  EXPECT_EQ(outcome_on(second, table, "NOSUCH", nullptr),
            "error " + std::to_string(ERR_NO_FIELD) + " name NOSUCH");
  EXPECT_EQ(outcome_on(second, table, "TYPE(FORMULA)+CODE", nullptr).substr(0, 10), "type 16 UC");
  EXPECT_EQ(outcome_on(second, table, "CODE-2", nullptr), wrong_type + " at - 16 1");

  // first's result and records are untouched by second's evaluations.
  EXPECT_EQ(again, kept);
  EXPECT_EQ(std::string(again->text.text, size_t(again->text.length)), text);
  EXPECT_STREQ(expr_last_mismatch(first).what, "+");
  EXPECT_STREQ(expr_unknown_field(first), "");
  EXPECT_STREQ(expr_unknown_field(second), "NOSUCH");
}

// Two engines on two threads, each over its own handle of the table, give
// what one engine gives alone, record for record, values and errors.
TEST_F(Engines, TwoEnginesOnTwoThreadsGiveTheResultsOfOne) {
  constexpr int PASSES = 8;
  std::vector<std::string> alone;
  {
    expr_engine e;
    alone = run_keys(e, table, PASSES);
  }
  const std::string path = dir.file("t1.dbf");
  table_handle* handles[2] = {dbf_open_read(path.c_str(), 0), dbf_open_read(path.c_str(), 0)};
  std::vector<std::string> results[2];
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      expr_engine e;
      // Both start together, so their evaluations overlap.
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      results[t] = run_keys(e, handles[t], PASSES);
      EXPECT_EQ(frame_depth(), 0);
    });
  }
  for (std::thread& th : threads) th.join();
  for (table_handle* h : handles) dbf_close(h);
  for (int t = 0; t < 2; ++t) {
    ASSERT_EQ(results[t].size(), alone.size()) << "thread " << t;
    for (size_t i = 0; i < alone.size(); ++i)
      ASSERT_EQ(results[t][i], alone[i]) << "thread " << t << ", evaluation " << i;
  }
}

}  // namespace
