// The state of the running parse, shared by the parser and the lexer.
//
// All of it lives in one parse_state of the engine (expr/engine.h) so that a
// nested parse (EVAL, TYPE) saves it whole on entry; parse_state_saver
// restores it on every exit, normal or by raise, so the outer parse continues
// (or handles its error) exactly where it was. The engine's operator stack is
// shared by all nested parses: at most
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

struct expr_engine;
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
  // The text of a top-level parse served by a lexer cache (lex_cache.h),
  // positions in it answered from the cache; null in every other parse.
  const char* cache_text;
};

// Parser steps, exposed for the lexer and the tests.
// Applies the operator stack's top entry (a call, a prefix or an infix
// operator) and pops it; its result counts as one value of the entry below.
void apply_operator(expr_engine& e);
// Applies the OP_CALL entry at op_top: checks the arguments last to first,
// then runs call_builtin on the first argument's entry.
void apply_function(expr_engine& e);
// The function number named by entry: 0x400b when it is not a name, 0x400c
// for an unknown name or an abbreviation shorter than 4 characters.
uint8_t lookup_function(expr_engine& e, const expr_value* entry);

// One operand as the text gives it where it starts; offsets count from there.
constexpr uint8_t OPERAND_NONE = 0;      // nothing an operand begins with
constexpr uint8_t OPERAND_LOGICAL = 1;   // .T. or .F.: logical
constexpr uint8_t OPERAND_NUMBER = 2;    // number
constexpr uint8_t OPERAND_NAME = 3;      // name, its length
constexpr uint8_t OPERAND_STRING = 4;    // the literal's text at first, its length
constexpr uint8_t OPERAND_UNCLOSED = 5;  // a quote that nothing closes
struct operand_token {
  uint8_t kind;
  uint8_t logical;
  uint32_t length;
  uint32_t first;
  uint32_t end;       // past the operand
  double number;
  const char* name;   // upper case, zero-terminated
};

// The lexer cache's side of a parse (lex_cache.cpp). Each lookup answers
// only for a text, table or name the running evaluation's cache knows (the
// engine's active cache); a store is dropped when the cache cannot keep it.
constexpr int LEX_UNKNOWN = -2;
// text when it is the one the engine's cache serves and no parse has taken
// it yet (the top-level parse); else null.
const char* lex_cache_take_text(expr_engine& e, const char* text);
// The operator row starting at cursor (-1 for none), or LEX_UNKNOWN.
int lex_cache_operator(expr_engine& e, const char* cursor);
void lex_cache_store_operator(expr_engine& e, const char* cursor, int k);
const operand_token* lex_cache_operand(expr_engine& e, const char* cursor);
void lex_cache_store_operand(expr_engine& e, const char* cursor, const operand_token& token);
// The function number of a name, or -1.
int lex_cache_function(expr_engine& e, const char* name);
void lex_cache_store_function(expr_engine& e, const char* name, int function);
// The field a name reads in table, or -1.
int16_t lex_cache_field(expr_engine& e, const table_handle* table, const char* name);
void lex_cache_store_field(expr_engine& e, const table_handle* table, const char* name,
                           int16_t field);

#endif  // EXPR_PARSE_STATE_H
