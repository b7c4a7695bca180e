// The evaluate-while-parse expression parser.
//
// expr_evaluate is the entry point of the rest of the system: it makes table
// the current table, resets both stacks and the string space, and parses text.
// With end_out given the parse is lenient: it stops quietly at the first piece
// of text that cannot continue the expression and stores that position. The
// result (the value-stack top) and its texts stay valid until the next
// expr_evaluate.
#ifndef EXPR_PARSER_H
#define EXPR_PARSER_H

#include "expr/value.h"

struct table_handle;

expr_value* expr_evaluate(const char* text, const char** end_out, table_handle* table);
// Parses on top of what the stacks hold (nested: EVAL, TYPE). Restores the
// parse state on every exit, also by raise.
expr_value* expr_parse(const char* text, const char** end_out);
// The table of the running top-level evaluation, or null.
table_handle* expr_current_table();

#endif  // EXPR_PARSER_H
