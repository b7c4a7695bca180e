// What the engine was applying when it last raised a type mismatch (0x4002),
// for a hint to a person, as expr_unknown_field is for an unknown field: the
// operator or function and the types of its operands.
//
// The parser names the operator or function it applies, and where its
// operands lie, just before it applies it (mismatch_applying), and
// check_type records that with the operands' types on a failure
// (mismatch_met). Nothing is kept on the way to a result but those few
// stores.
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

// The last mismatch raised; what is null when none was, or when the one
// raised came outside an operator or function (the type of a whole key).
const expr_mismatch& expr_last_mismatch();
// Forgets it (a run starts afresh).
void expr_mismatch_clear();

// Internal to the engine. What is being applied now and where its operands
// lie on the value stack: a handler or a function that fails leaves them
// there (a pop only moves the top), so their types are read at the failure
// alone. Inline: the parser calls these for every operator it applies.
struct mismatch_applied {
  const char* what;
  bool function;
  uint8_t count;
  const expr_value* operands;
};
extern mismatch_applied mismatch_now;
inline void mismatch_applying(const char* what, bool function, int count,
                              const expr_value* operands) {
  mismatch_now = {what, function, uint8_t(count), operands};
}
// Nothing is being applied any more.
inline void mismatch_done() { mismatch_now.what = nullptr; }
// check_type's failure: the record takes what is being applied.
void mismatch_met();

#endif  // EXPR_MISMATCH_H
