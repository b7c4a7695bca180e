// The evaluate-while-parse expression parser.
//
// expr_evaluate is the entry point of the rest of the system: it makes table
// the engine's current table, resets both its stacks and its string space,
// and parses text. With end_out given the parse is lenient: it stops quietly
// at an operand right after an operand, at a "," outside any call and at a
// character that starts no token, and stores that position (the end of the
// text when it read it all). With end_out null it is strict: those raise
// 0x4006 (operand after operand) and 0x4007 (nothing readable). The result
// (the value-stack top) and its texts stay valid until the next expr_evaluate
// on the same engine. An empty text gives the base entry, of type VT_NONE.
//
// Syntax errors: 0x4005 a bracket or group applied as an operator, 0x4008 an
// operand missing before ")" or the end, 0x400b "(" after a value that is not
// a name, 0x400c unknown function, 0x400d ")" without "(", 0x400e ".NOT." or
// "!" after an operand, 0x400f a token that cannot begin an operand, 0x401a
// ")" closing a "[", 0x4048 "[" open at the end, 0x4049 "(" or a call open at
// the end, 0x404c more than 15 pending operators or 29 values, 0x404a an
// unclosed string, 0x401d string space full. Errors of operators, built-ins
// and field access pass through unchanged.
#ifndef EXPR_PARSER_H
#define EXPR_PARSER_H

#include "expr/value.h"

struct expr_engine;
struct table_handle;

expr_value* expr_evaluate(expr_engine& e, const char* text, const char** end_out,
                          table_handle* table);
// The same on the default engine (expr_default_engine).
expr_value* expr_evaluate(const char* text, const char** end_out, table_handle* table);
// Parses on top of what e's stacks hold (nested: EVAL, TYPE). Restores the
// parse state on every exit, also by raise.
expr_value* expr_parse(expr_engine& e, const char* text, const char** end_out);
// Releases what the default engine keeps between evaluations (the string
// space and the last field text) and forgets its current table; the next
// evaluation sets them up again. For the end of the program and for tests.
void expr_shutdown();

#endif  // EXPR_PARSER_H
