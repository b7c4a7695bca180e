// The expression engine's state: everything one evaluation reads and writes.
//
// An expr_engine holds the value stack and the string space, the operator
// stack and the running parse, the current table, the field scratch, the
// lexer cache the running evaluation is served by, and what the last
// failures were about (the mismatch record, the unknown field name, the
// refused field). Every step of an evaluation takes the engine first, as a
// Lua call takes its lua_State, so two engines evaluate side by side on two
// threads. A nested parse (EVAL, TYPE) works on the same engine; its RAII
// guards (parse_state_saver, and EVAL's and TYPE's value-top guard) put the
// engine's parse state and value top back on every exit.
//
// Kept true:
//   - value_stack[0] is the base, never written, type VT_NONE; value_top lies
//     in [value_stack[0], value_stack[VALUE_STACK_SIZE - 1]];
//   - parse.op_top lies in operator_stack;
//   - a result (the value-stack top) and its texts stay valid until the next
//     top-level evaluation on the same engine; evaluations on other engines
//     never touch them.
//
// An engine belongs to one thread at a time. Shared structures below it (the
// tables, the page pool) are not made safe by it: each thread evaluates over
// its own table handle. The engine owns its string space and its field
// scratch block and gives them back when destroyed (or at expr_release).
//
// expr_default_engine() is the one engine of the calls that take none: the
// main thread's, for the programs and the tests that evaluate on one thread.
#ifndef EXPR_ENGINE_H
#define EXPR_ENGINE_H

#include "dbcore/error.h"
#include "expr/lexer.h"
#include "expr/mismatch.h"
#include "expr/parse_state.h"
#include "expr/value.h"

struct expr_lex_cache;
struct table_handle;

struct expr_engine {
  expr_engine() = default;
  ~expr_engine();
  expr_engine(const expr_engine&) = delete;
  expr_engine& operator=(const expr_engine&) = delete;

  expr_value value_stack[VALUE_STACK_SIZE] = {};
  expr_value* value_top = &value_stack[0];
  string_space_t string_space = {nullptr, 0, 0, nullptr};

  op_entry operator_stack[OPERATOR_STACK_SIZE] = {};
  parse_state parse = {&operator_stack[0], 0, nullptr, 0, nullptr};
  // The table whose current record supplies field values, set by
  // expr_evaluate and kept for nested parses.
  table_handle* table = nullptr;

  // The one value field_value fills; a character field's text is in
  // field_block, a tagged block of field_block_size bytes kept from one
  // field read to the next (null, 0: none).
  expr_value field_scratch = {};
  char* field_block = nullptr;
  uint16_t field_block_size = 0;

  // The lexer cache of the running evaluation (null: none), and the text its
  // top-level parse reads until that parse takes it.
  expr_lex_cache* active_cache = nullptr;
  const char* pending_text = nullptr;

  // What is being applied now, and what was at the last type mismatch.
  mismatch_applied mismatch_now = {};
  expr_mismatch last_mismatch = {};
  // The last name no field answered to, and the last field of a type not read.
  char unknown_field[NAME_BUFFER_SIZE] = {};
  expr_refused_field refused_field = {};

  // The key bytes of the last date made a key (a day number as a double):
  // the index layer's buffer for them, one per engine.
  double date_key = 0;
};

namespace expr_detail {
// The default engine, made at compile time and never destroyed, as the
// engine's globals were before it: what it holds at the end of the program
// is given back by expr_shutdown, or with the process.
union default_engine_holder {
  expr_engine engine;
  constexpr default_engine_holder() : engine() {}
  ~default_engine_holder() {}
};
extern default_engine_holder default_engine;
}  // namespace expr_detail

// The engine of the calls that take none (the main thread's).
inline expr_engine& expr_default_engine() { return expr_detail::default_engine.engine; }

// Gives back the string space and the field scratch block and forgets the
// current table; the next evaluation sets them up again.
void expr_release(expr_engine& e);

// Value stack steps. Raises 0x404c when value_top is at entry 29; else
// advances it and returns it.
inline expr_value* value_push(expr_engine& e) {
  if (e.value_top >= &e.value_stack[VALUE_STACK_SIZE - 1]) raise_code(ERR_STACK_FULL);
  return ++e.value_top;
}
inline void value_pop(expr_engine& e) { --e.value_top; }
inline void value_stack_reset(expr_engine& e) { e.value_top = &e.value_stack[0]; }

// What is being applied now and where its operands lie on the value stack: a
// handler or a function that fails leaves them there (a pop only moves the
// top), so their types are read at the failure alone. Inline: the parser
// calls these for every operator it applies.
inline void mismatch_applying(expr_engine& e, const char* what, bool function, int count,
                              const expr_value* operands) {
  e.mismatch_now = {what, function, uint8_t(count), operands};
}
// Nothing is being applied any more.
inline void mismatch_done(expr_engine& e) { e.mismatch_now.what = nullptr; }

// Saves the whole parse state on construction and restores it on
// destruction, a raise included.
class parse_state_saver {
 public:
  explicit parse_state_saver(expr_engine& e) : e_(e), saved_(e.parse) {}
  ~parse_state_saver() { e_.parse = saved_; }
  parse_state_saver(const parse_state_saver&) = delete;
  parse_state_saver& operator=(const parse_state_saver&) = delete;

 private:
  expr_engine& e_;
  parse_state saved_;
};

#endif  // EXPR_ENGINE_H
