#include "expr/lex_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dbcore/memory.h"
#include "expr/expr_test_support.h"
#include "expr/lexer.h"
#include "table/dbf.h"

namespace {

using exprtest::ExprTable;
using exprtest::outcome;

struct cache_deleter {
  void operator()(expr_lex_cache* c) const { expr_lex_cache_free(c); }
};
using cache_ptr = std::unique_ptr<expr_lex_cache, cache_deleter>;

cache_ptr new_cache() {
  cache_ptr c(expr_lex_cache_new());
  EXPECT_NE(c, nullptr);
  return c;
}

// Every outcome an evaluation reports, and the name of the last unknown field.
void expect_same(const outcome& cached, const outcome& plain, const std::string& what) {
  EXPECT_EQ(cached.code, plain.code) << what;
  EXPECT_EQ(cached.type, plain.type) << what;
  if (cached.number == cached.number || plain.number == plain.number) {
    EXPECT_EQ(cached.number, plain.number) << what;
  }
  EXPECT_EQ(cached.day, plain.day) << what;
  EXPECT_EQ(cached.logical, plain.logical) << what;
  EXPECT_EQ(cached.text, plain.text) << what;
  EXPECT_EQ(cached.end, plain.end) << what;
  EXPECT_EQ(cached.depth, plain.depth) << what;
  EXPECT_EQ(cached.strings, plain.strings) << what;
}

// Texts that reach every kind of operand, operator and lookup, good and bad:
// literals of each kind, names of fields and of functions (abbreviated and
// not), nested parses that read their own texts and names, lenient stops,
// unknown names, an unclosed string, and string-space overflow.
const char* const TEXTS[] = {
    "NAME",
    "  UPPER(NAME)+city ",
    "SUBSTR(NAME,2,1)",
    "SUBS(NAME,1,2)+STR(AGE,4)",
    "AGE*2+PAY-1.5e1",
    ".T. .AND. OK .OR. .f.",
    "'lit'+\"x\"+NAME",
    "1.AND.2",
    "NAME city",
    "NAME, AGE",
    "EVAL('NAME+city')+EVAL(\"UPPER(city)\")",
    "TYPE('AGE')+TYPE('NOSUCH')",
    "NOSUCH+1",
    "NAME+NOSUCH",
    "NOSUCHFN(1)",
    "SUB(NAME,1)",
    "'unclosed",
    "DTOS(BORN)+DTOS(BLANKD)",
    "IIF(AGE>0, NAME, city)",
    "STR(PAY,10,2)+STR(EMPTYN)",
    "LEN(TRIM(NAME))",
    "REPLICATE(NAME, 60)",
    "(NAME)+(city)",
    "-AGE",
    "+NAME",
    "BORN+1",
    "RECNO()",
    "NAME $ city",
    "AGE > 40 # .F.",
    ")",
    "(NAME",
    "",
};

TEST_F(ExprTable, CachedEvaluationGivesWhatTheParseGivesOnEveryRecord) {
  // One cache per text, used record after record, and one cache that every
  // text in turn takes over.
  std::vector<cache_ptr> own;
  for (size_t i = 0; i < std::size(TEXTS); ++i) own.push_back(new_cache());
  cache_ptr shared = new_cache();
  for (int pass = 0; pass < 2; ++pass) {
    for (int32_t recno : {1, 2, 1}) {
      dbf_goto(table, recno, dbf_move::RECORD);
      for (size_t i = 0; i < std::size(TEXTS); ++i) {
        for (bool lenient : {false, true}) {
          std::string what = std::string("'") + TEXTS[i] + "' record " + std::to_string(recno) +
                             (lenient ? " lenient" : " strict");
          outcome plain = exprtest::evaluate(TEXTS[i], table, lenient);
          std::string unknown = expr_unknown_field();
          expect_same(exprtest::evaluate(TEXTS[i], table, lenient, own[i].get()), plain, what);
          EXPECT_EQ(expr_unknown_field(), unknown) << what;
          expect_same(exprtest::evaluate(TEXTS[i], table, lenient, shared.get()), plain,
                      what + " (shared)");
        }
      }
    }
  }
}

TEST_F(ExprTable, ACacheGivenAnotherTableStartsAfresh) {
  cache_ptr cache = new_cache();
  const char* text = "NAME+STR(AGE,3)";
  outcome first = exprtest::evaluate(text, table, false, cache.get());
  ASSERT_EQ(first.code, 0);
  // The same names at other places, and then a table without one of them.
  reopen({{"AGE", 'N', 3, 0}, {"NAME", 'C', 4, 0}}, {{{"7", "wxyz"}}});
  outcome plain = exprtest::evaluate(text, table, false);
  EXPECT_EQ(plain.text, "wxyz  7");
  expect_same(exprtest::evaluate(text, table, false, cache.get()), plain, "reordered fields");
  reopen({{"NAME", 'C', 4, 0}}, {{{"wxyz"}}});
  outcome missing = exprtest::evaluate(text, table, false, cache.get());
  EXPECT_EQ(missing.code, ERR_NO_FIELD);
  EXPECT_STREQ(expr_unknown_field(), "AGE");
}

TEST_F(ExprTable, TextsTooLongForACacheAreEvaluatedWithout) {
  cache_ptr cache = new_cache();
  std::string text = "NAME" + std::string(LEX_CACHE_TEXT_MAX, ' ') + "+city";
  outcome plain = exprtest::evaluate(text, table, false);
  ASSERT_EQ(plain.code, 0);
  expect_same(exprtest::evaluate(text, table, false, cache.get()), plain, "long text");
  expect_same(exprtest::evaluate(text, table, false, cache.get()), plain, "long text again");
}

}  // namespace
