// What the engine was applying when it last raised a type mismatch (0x4002),
// for a hint to a person, as expr_unknown_field is for an unknown field: the
// operator or function and the types of its operands.
//
// The parser names the operator or function it applies, and where its
// operands lie, just before it applies it (mismatch_applying), and
// check_type records that with the operands' types on a failure
// (mismatch_met), both in the engine. Nothing is kept on the way to a result
// but those few stores.
#ifndef EXPR_MISMATCH_H
#define EXPR_MISMATCH_H

#include <cstdint>

#include "expr/value.h"

constexpr int MISMATCH_OPERANDS = 4;

struct expr_mismatch {
  const char* what = nullptr;  // operator token or function name; null: unknown
  bool function = false;
  uint8_t count = 0;           // operand types kept, at most MISMATCH_OPERANDS
  value_type types[MISMATCH_OPERANDS] = {};
};

struct expr_engine;

// The last mismatch the engine raised; what is null when none was, or when
// the one raised came outside an operator or function (the type of a whole
// key).
const expr_mismatch& expr_last_mismatch(const expr_engine& e);
// Forgets it (a run starts afresh).
void expr_mismatch_clear(expr_engine& e);
// The same, of the default engine.
const expr_mismatch& expr_last_mismatch();
void expr_mismatch_clear();

// Internal to the engine: what the parser is applying now
// (mismatch_applying and mismatch_done in expr/engine.h).
struct mismatch_applied {
  const char* what;
  bool function;
  uint8_t count;
  const expr_value* operands;
};
// check_type's failure: the record takes what is being applied.
void mismatch_met(expr_engine& e);

#endif  // EXPR_MISMATCH_H
