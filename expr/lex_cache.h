// What the lexer learns from one key text, kept across its evaluations.
//
// A key is evaluated on every record by parsing its text anew; what the
// parse reads from the text itself never changes from one record to the
// next: which operator or operand starts at each position, a number
// literal's value, a name's upper-case form, the function a name calls and
// the field it reads. An expr_lex_cache remembers those answers for one text
// over one table, so that a later evaluation of the same text asks the text
// nothing and searches no table of names.
//
// Only what the text alone decides is kept: everything the parse does with
// the values (every check, stack and string-space step, field read,
// operator and call) runs as it does without the cache, so every result and
// every error is the same, on the same record. A lookup that fails is never
// kept: it raises as before, each time. The operand and operator answers
// serve the top-level parse of the text only; a nested parse (EVAL, TYPE)
// reads its own text as usual, though it shares the answers found by name.
//
// A cache serves one text over one table at a time; given another, it
// starts afresh. Texts longer than LEX_CACHE_TEXT_MAX are evaluated without.
#ifndef EXPR_LEX_CACHE_H
#define EXPR_LEX_CACHE_H

#include <cstddef>

#include "expr/value.h"

struct expr_engine;
struct expr_lex_cache;
struct table_handle;

constexpr size_t LEX_CACHE_TEXT_MAX = 511;

// A new cache (a tagged block), or null when there is no memory for one:
// evaluation then goes on without.
expr_lex_cache* expr_lex_cache_new();
void expr_lex_cache_free(expr_lex_cache* cache);

// expr_evaluate(e, text, end_out, table), served by cache (which may be
// null). A cache serves one engine's evaluation at a time.
expr_value* expr_evaluate_cached(expr_engine& e, const char* text, const char** end_out,
                                 table_handle* table, expr_lex_cache* cache);
// The same on the default engine.
expr_value* expr_evaluate_cached(const char* text, const char** end_out, table_handle* table,
                                 expr_lex_cache* cache);

#endif  // EXPR_LEX_CACHE_H
