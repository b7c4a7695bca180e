// One pass, left to right, evaluating as it reads (no syntax tree).
//
// Operands go on the value stack as they are read. Operators, open groups and
// calls wait on the operator stack until a token of lower or equal strength,
// a ")" or the end of the text applies them: precedence lives in the
// attribute bytes of operator_table, and the one loop in infix_token applies
// it. The bottom entry of a parse has strength 0, so nothing below it is ever
// applied by that parse.
#include "expr/parser.h"

#include <cstring>

#include "dbcore/ascii.h"
#include "dbcore/error.h"
#include "dbcore/internal_sites.h"
#include "expr/engine.h"
#include "expr/lexer.h"
#include "expr/mismatch.h"
#include "expr/operators.h"
#include "expr/parse_state.h"
#include "expr/parse_tables.h"
#include "expr/result.h"

namespace {

// Whether some operator token begins with byte c (letters in either case): a
// name, number or quote at the cursor is known to be no operator without
// trying every row.
struct operator_starts {
  bool first[256] = {};
  operator_starts() {
    for (const char* t : operator_tokens) {
      unsigned char c = static_cast<unsigned char>(t[0]);
      first[c] = true;
      if (ascii::is_upper(char(c))) first[c + ascii::CASE_OFFSET] = true;
    }
  }
};
bool starts_operator(char c) {
  static const operator_starts starts;
  return starts.first[static_cast<unsigned char>(c)];
}

// The operator row whose token starts at cursor, or -1.
int operator_at(expr_engine& e, const char* cursor) {
  int k = lex_cache_operator(e, cursor);
  if (k != LEX_UNKNOWN) return k;
  k = starts_operator(*cursor) ? match_keyword(operator_tokens, cursor, OPERATOR_COUNT) : -1;
  lex_cache_store_operator(e, cursor, k);
  return k;
}

struct token_lengths {
  uint8_t of[OPERATOR_COUNT] = {};
  token_lengths() {
    for (int k = 0; k < OPERATOR_COUNT; ++k) of[k] = uint8_t(std::strlen(operator_tokens[k]));
  }
};
size_t token_length(int k) {
  static const token_lengths lengths;
  return lengths.of[k];
}


constexpr int ABBREVIATION_MIN = 4;

uint8_t strength(const op_entry* e) { return e->precedence & PRECEDENCE_MASK; }

void skip_blanks(parse_state& ps) {
  while (ascii::is_blank(*ps.cursor)) ++ps.cursor;
}

// Room for one more entry: checked once per token, before the token's own
// checks (so also for ",", which pushes nothing). A token pushes at most one
// entry, so the check covers every push.
void require_op_room(expr_engine& e) {
  if (e.parse.op_top >= &e.operator_stack[OPERATOR_STACK_SIZE - 1]) raise_code(ERR_STACK_FULL);
}

void push_op(expr_engine& e, uint8_t op, uint8_t precedence, int8_t count, uint8_t function) {
  *++e.parse.op_top = {op, precedence, count, function};
}

// Values the parse may still consume: those above the base entry. Counts
// never claim more; the check keeps a fault from reaching below the stack.
void require_values(const expr_engine& e, int n) {
  if (e.value_top - &e.value_stack[0] < n)
    raise_internal(ERR_INTERNAL, internal_check::VALUES_CLAIMED_BELOW_STACK);
}

// ")": applies what is pending inside the group, then closes the group or
// evaluates the call.
void close_paren(expr_engine& e) {
  parse_state& ps = e.parse;
  if (!ps.after_operand && ps.op_top->op != OP_CALL) raise_code(ERR_MISSING_OPERAND);
  while (strength(ps.op_top) > GROUP_PRECEDENCE) apply_operator(e);
  op_entry* top = ps.op_top;
  if (top->op == OP_BOTTOM) raise_code(ERR_UNOPENED_PAREN);
  if (top->op == OP_CALL) {
    apply_operator(e);
  } else if (top->op != OPI_LPAREN) {
    raise_code(ERR_PAREN_CLOSES_BRACKET);
  } else {
    (top - 1)->count = int8_t((top - 1)->count + top->count);
    --ps.op_top;
  }
  ++ps.cursor;
}

// A token after an operand.
void infix_token(expr_engine& e, int k) {
  parse_state& ps = e.parse;
  const operator_row& row = operator_table[k];
  if (k == OPI_LPAREN) {
    ps.op_top->count = int8_t(ps.op_top->count - 1);
    uint8_t fn = lookup_function(e, e.value_top);
    push_op(e, OP_CALL, CALL_ATTRIBUTE, 0, fn);
    value_pop(e);
    ps.after_operand = 0;
    return;
  }
  if (!(row.attribute & OPF_INFIX)) raise_code(ERR_NOT_AFTER_OPERAND);
  uint8_t prec = row.attribute & PRECEDENCE_MASK;
  while (strength(ps.op_top) >= prec) apply_operator(e);
  if (k == OPI_COMMA) {
    ps.after_operand = 0;
    return;
  }
  ps.op_top->count = int8_t(ps.op_top->count - 1);
  push_op(e, uint8_t(k), row.attribute, 1, ps.op_top->function);
  ps.after_operand = 0;
}

// A token where an operand should begin.
void prefix_token(expr_engine& e, int k) {
  const operator_row& row = operator_table[k];
  if (!(row.attribute & OPF_PREFIX)) raise_code(ERR_CANNOT_BEGIN_OPERAND);
  uint8_t prec = uint8_t(row.attribute & ~OPF_INFIX);
  if (k == OPI_PLUS || k == OPI_MINUS) prec = uint8_t(prec + PREFIX_SIGN_BOOST);
  push_op(e, uint8_t(k), prec, 0, e.parse.op_top->function);
}

void parse_tokens(expr_engine& e) {
  parse_state& ps = e.parse;
  for (;;) {
    skip_blanks(ps);
    if (*ps.cursor == 0) return;
    int k = operator_at(e, ps.cursor);
    if (k < 0 || (k == OPI_COMMA && ps.op_top->function == NO_FUNCTION)) {
      if (read_operand(e) == 0) return;  // lenient stop
      continue;
    }
    if (k == OPI_RPAREN) {
      close_paren(e);
      continue;
    }
    ps.cursor += token_length(k);
    require_op_room(e);
    if (ps.after_operand)
      infix_token(e, k);
    else
      prefix_token(e, k);
  }
}

void finish_parse(expr_engine& e) {
  parse_state& ps = e.parse;
  if (!ps.after_operand && ps.op_top->op != OP_BOTTOM) raise_code(ERR_MISSING_OPERAND);
  while (ps.op_top->op != OP_BOTTOM) {
    uint8_t op = ps.op_top->op;
    if (op == OPI_LPAREN || op == OP_CALL) raise_code(ERR_OPEN_PAREN);
    if (op == OPI_LBRACKET) raise_code(ERR_OPEN_BRACKET);
    apply_operator(e);
  }
  if (ps.after_operand && e.value_top->type == VT_NAME) resolve_name(e, e.value_top);
}

}  // namespace

uint8_t lookup_function(expr_engine& e, const expr_value* entry) {
  if (entry->type != VT_NAME) raise_code(ERR_CALL_NOT_NAME);
  const char* name = entry->name;
  int known = lex_cache_function(e, name);
  if (known >= 0) return uint8_t(known);
  name_lookup r = find_name(function_names, FUNCTION_COUNT, name);
  if (!r.found) {
    size_t n = std::strlen(name);
    if (r.position == FUNCTION_COUNT || n < ABBREVIATION_MIN ||
        std::strncmp(function_names[r.position], name, n) != 0)
      raise_code(ERR_UNKNOWN_FUNCTION);
  }
  lex_cache_store_function(e, name, r.position);
  return uint8_t(r.position);
}

void apply_function(expr_engine& e) {
  const op_entry* call = e.parse.op_top;
  int n = call->count > 0 ? call->count : 0;
  uint8_t fn = call->function;
  const signature_row& row = function_signature(fn);
  require_values(e, n);
  mismatch_applying(e, function_names[fn], true, n, e.value_top + 1 - n);
  for (int position = n; position >= 1; --position) {
    if (e.value_top->type == VT_NAME) resolve_name(e, e.value_top);
    expr_value* arg = e.value_top;
    value_pop(e);
    check_type(e, arg, position <= SIGNATURE_ARGS ? row.masks[position - 1] : 0);
  }
  // The first argument's entry, or for a call without arguments the entry
  // its name held.
  ++e.value_top;
  call_builtin(e, e.value_top, uint16_t(n), fn);
  mismatch_done(e);
  e.parse.after_operand = 1;
}

void apply_operator(expr_engine& e) {
  op_entry* top = e.parse.op_top;
  if (top->op == OP_CALL) {
    // A nested parse (EVAL, TYPE) overwrites *top with its bottom: nothing
    // of *top is read after the call.
    apply_function(e);
  } else {
    const operator_row& row = operator_table[top->op];
    int count = top->count;
    require_values(e, count);
    if (top->op != OPI_ALIAS)
      for (int i = 0; i < count; ++i)
        if (e.value_top[-i].type == VT_NAME) resolve_name(e, &e.value_top[-i]);
    require_values(e, count == 1 ? 1 : 2);
    int operands = count == 1 ? 1 : 2;
    mismatch_applying(e, row.token, false, operands, e.value_top + 1 - operands);
    if (count == 1 && top->op == OPI_MINUS)
      op_negate(e, 0);
    else if (count == 1 && top->op == OPI_PLUS)
      ;  // prefix "+" leaves its operand as it is, unchecked
    else
      row.handler(e, row.parameter);
    mismatch_done(e);
  }
  e.parse.op_top = top - 1;
  e.parse.op_top->count = int8_t(e.parse.op_top->count + 1);
}

expr_value* expr_parse(expr_engine& e, const char* text, const char** end_out) {
  parse_state_saver saver(e);
  // Every parse, a nested one (EVAL, TYPE) included, holds a frame, which
  // bounds the nesting at FRAME_LIMIT. Nothing is left to release on a raise:
  // the saver restores the outer parse state as the raise leaves.
  guarded(
      [&] {
        parse_state& ps = e.parse;
        ps.lenient_end = end_out != nullptr ? 1 : 0;
        ps.after_operand = 0;
        ps.cursor = text;
        ps.cache_text = lex_cache_take_text(e, text);
        skip_blanks(ps);
        *ps.op_top = {OP_BOTTOM, 0, 0, NO_FUNCTION};
        parse_tokens(e);
        finish_parse(e);
        if (end_out != nullptr) *end_out = ps.cursor;
      },
      [] {});
  return e.value_top;
}

expr_value* expr_evaluate(expr_engine& e, const char* text, const char** end_out,
                          table_handle* table) {
  e.table = table;
  e.parse.op_top = &e.operator_stack[0];
  value_stack_reset(e);
  string_space_reset(e);
  return expr_parse(e, text, end_out);
}

expr_value* expr_evaluate(const char* text, const char** end_out, table_handle* table) {
  return expr_evaluate(expr_default_engine(), text, end_out, table);
}

void expr_shutdown() { expr_release(expr_default_engine()); }
