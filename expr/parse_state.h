// The state of the running parse, shared by the parser and the lexer.
//
// All of it lives in one parse_state so that a nested parse (EVAL, TYPE) saves
// it whole on entry; parse_state_saver restores it on every exit, normal or by
// raise, so the outer parse continues (or handles its error) exactly where it
// was. The operator stack is shared by all nested parses: at most
// OPERATOR_STACK_SIZE - 1 operators, groups and calls are pending at once over
// all of them (a push while op_top is at the last entry raises 0x404c).
//
// op_entry::count counts the values the entry has collected; function is the
// number of the call whose argument list the entry lies in (NO_FUNCTION when
// none): a new entry copies it from the entry below, a call entry holds its
// own function's number.
#ifndef EXPR_PARSE_STATE_H
#define EXPR_PARSE_STATE_H

#include <cstdint>

#include "expr/value.h"

struct table_handle;

constexpr int OPERATOR_STACK_SIZE = 16;
// op values beyond the operator_table row numbers 0 to 26.
constexpr uint8_t OP_CALL = 254;
constexpr uint8_t OP_BOTTOM = 255;
constexpr uint8_t NO_FUNCTION = 255;
// Attribute byte of a call entry: prefix and infix bits, strength 5.
constexpr uint8_t CALL_ATTRIBUTE = 0xC5;

struct op_entry {
  uint8_t op;          // operator_table row, OP_CALL or OP_BOTTOM
  uint8_t precedence;  // attribute byte; the low 6 bits are the strength
  int8_t count;        // values collected so far
  uint8_t function;    // function number of the enclosing call, or NO_FUNCTION
};

struct parse_state {
  op_entry* op_top;       // current entry of operator_stack
  uint8_t after_operand;  // the last token completed an operand
  const char* cursor;     // the next byte of the text
  uint8_t lenient_end;    // the caller asked for the end position
};

extern op_entry operator_stack[OPERATOR_STACK_SIZE];
extern parse_state active_parse;
// The table whose current record supplies field values, set by expr_evaluate
// and kept for nested parses.
extern table_handle* current_table;

// Saves the whole parse state on construction and restores it on destruction.
class parse_state_saver {
 public:
  parse_state_saver() : saved_(active_parse) {}
  ~parse_state_saver() { active_parse = saved_; }
  parse_state_saver(const parse_state_saver&) = delete;
  parse_state_saver& operator=(const parse_state_saver&) = delete;

 private:
  parse_state saved_;
};

// Parser steps, exposed for the lexer and the tests.
// Applies the operator stack's top entry (a call, a prefix or an infix
// operator) and pops it; its result counts as one value of the entry below.
void apply_operator();
// Applies the OP_CALL entry at op_top: checks the arguments last to first,
// then runs call_builtin on the first argument's entry.
void apply_function();
// The function number named by entry: 0x400b when it is not a name, 0x400c
// for an unknown name or an abbreviation shorter than 4 characters.
uint8_t lookup_function(const expr_value* entry);

#endif  // EXPR_PARSE_STATE_H
