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
#include "expr/lexer.h"
#include "expr/mismatch.h"
#include "expr/operators.h"
#include "expr/parse_state.h"
#include "expr/parse_tables.h"
#include "expr/result.h"

op_entry operator_stack[OPERATOR_STACK_SIZE];
parse_state active_parse = {&operator_stack[0], 0, nullptr, 0, nullptr};
table_handle* current_table = nullptr;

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
int operator_at(const char* cursor) {
  int k = lex_memo_operator(cursor);
  if (k != LEX_UNKNOWN) return k;
  k = starts_operator(*cursor) ? match_keyword(operator_tokens, cursor, OPERATOR_COUNT) : -1;
  lex_memo_store_operator(cursor, k);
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

void skip_blanks() {
  while (ascii::is_blank(*active_parse.cursor)) ++active_parse.cursor;
}

// Room for one more entry: checked once per token, before the token's own
// checks (so also for ",", which pushes nothing). A token pushes at most one
// entry, so the check covers every push.
void require_op_room() {
  if (active_parse.op_top >= &operator_stack[OPERATOR_STACK_SIZE - 1]) raise_code(ERR_STACK_FULL);
}

void push_op(uint8_t op, uint8_t precedence, int8_t count, uint8_t function) {
  *++active_parse.op_top = {op, precedence, count, function};
}

// An operator or call that claims more values than the parse has pushed.
constexpr internal_site VALUES_CLAIMED_BELOW_STACK = {"expr/parser.cpp", 78};

// Values the parse may still consume: those above the base entry. Counts
// never claim more; the check keeps a fault from reaching below the stack.
void require_values(int n) {
  if (value_top - &value_stack[0] < n) raise_internal(ERR_INTERNAL, VALUES_CLAIMED_BELOW_STACK);
}

// ")": applies what is pending inside the group, then closes the group or
// evaluates the call.
void close_paren() {
  parse_state& ps = active_parse;
  if (!ps.after_operand && ps.op_top->op != OP_CALL) raise_code(ERR_MISSING_OPERAND);
  while (strength(ps.op_top) > GROUP_PRECEDENCE) apply_operator();
  op_entry* e = ps.op_top;
  if (e->op == OP_BOTTOM) raise_code(ERR_UNOPENED_PAREN);
  if (e->op == OP_CALL) {
    apply_operator();
  } else if (e->op != OPI_LPAREN) {
    raise_code(ERR_PAREN_CLOSES_BRACKET);
  } else {
    (e - 1)->count = int8_t((e - 1)->count + e->count);
    --ps.op_top;
  }
  ++ps.cursor;
}

// A token after an operand.
void infix_token(int k) {
  parse_state& ps = active_parse;
  const operator_row& row = operator_table[k];
  if (k == OPI_LPAREN) {
    ps.op_top->count = int8_t(ps.op_top->count - 1);
    uint8_t fn = lookup_function(value_top);
    push_op(OP_CALL, CALL_ATTRIBUTE, 0, fn);
    value_pop();
    ps.after_operand = 0;
    return;
  }
  if (!(row.attribute & OPF_INFIX)) raise_code(ERR_NOT_AFTER_OPERAND);
  uint8_t prec = row.attribute & PRECEDENCE_MASK;
  while (strength(ps.op_top) >= prec) apply_operator();
  if (k == OPI_COMMA) {
    ps.after_operand = 0;
    return;
  }
  ps.op_top->count = int8_t(ps.op_top->count - 1);
  push_op(uint8_t(k), row.attribute, 1, ps.op_top->function);
  ps.after_operand = 0;
}

// A token where an operand should begin.
void prefix_token(int k) {
  const operator_row& row = operator_table[k];
  if (!(row.attribute & OPF_PREFIX)) raise_code(ERR_CANNOT_BEGIN_OPERAND);
  uint8_t prec = uint8_t(row.attribute & ~OPF_INFIX);
  if (k == OPI_PLUS || k == OPI_MINUS) prec = uint8_t(prec + PREFIX_SIGN_BOOST);
  push_op(uint8_t(k), prec, 0, active_parse.op_top->function);
}

void parse_tokens() {
  parse_state& ps = active_parse;
  for (;;) {
    skip_blanks();
    if (*ps.cursor == 0) return;
    int k = operator_at(ps.cursor);
    if (k < 0 || (k == OPI_COMMA && ps.op_top->function == NO_FUNCTION)) {
      if (read_operand() == 0) return;  // lenient stop
      continue;
    }
    if (k == OPI_RPAREN) {
      close_paren();
      continue;
    }
    ps.cursor += token_length(k);
    require_op_room();
    if (ps.after_operand)
      infix_token(k);
    else
      prefix_token(k);
  }
}

void finish_parse() {
  parse_state& ps = active_parse;
  if (!ps.after_operand && ps.op_top->op != OP_BOTTOM) raise_code(ERR_MISSING_OPERAND);
  while (ps.op_top->op != OP_BOTTOM) {
    uint8_t op = ps.op_top->op;
    if (op == OPI_LPAREN || op == OP_CALL) raise_code(ERR_OPEN_PAREN);
    if (op == OPI_LBRACKET) raise_code(ERR_OPEN_BRACKET);
    apply_operator();
  }
  if (ps.after_operand && value_top->type == VT_NAME) resolve_name(value_top);
}

}  // namespace

uint8_t lookup_function(const expr_value* entry) {
  if (entry->type != VT_NAME) raise_code(ERR_CALL_NOT_NAME);
  const char* name = entry->name;
  int known = lex_memo_function(name);
  if (known >= 0) return uint8_t(known);
  name_lookup r = find_name(function_names, FUNCTION_COUNT, name);
  if (!r.found) {
    size_t n = std::strlen(name);
    if (r.position == FUNCTION_COUNT || n < ABBREVIATION_MIN ||
        std::strncmp(function_names[r.position], name, n) != 0)
      raise_code(ERR_UNKNOWN_FUNCTION);
  }
  lex_memo_store_function(name, r.position);
  return uint8_t(r.position);
}

void apply_function() {
  const op_entry* e = active_parse.op_top;
  int n = e->count > 0 ? e->count : 0;
  uint8_t fn = e->function;
  const signature_row& row = function_signature(fn);
  require_values(n);
  mismatch_applying(function_names[fn], true, n, value_top + 1 - n);
  for (int position = n; position >= 1; --position) {
    if (value_top->type == VT_NAME) resolve_name(value_top);
    expr_value* arg = value_top;
    value_pop();
    check_type(arg, position <= SIGNATURE_ARGS ? row.masks[position - 1] : 0);
  }
  // The first argument's entry, or for a call without arguments the entry
  // its name held.
  ++value_top;
  call_builtin(value_top, uint16_t(n), fn);
  mismatch_done();
  active_parse.after_operand = 1;
}

void apply_operator() {
  op_entry* e = active_parse.op_top;
  if (e->op == OP_CALL) {
    // A nested parse (EVAL, TYPE) overwrites *e with its bottom: nothing of
    // *e is read after the call.
    apply_function();
  } else {
    const operator_row& row = operator_table[e->op];
    int count = e->count;
    require_values(count);
    if (e->op != OPI_ALIAS)
      for (int i = 0; i < count; ++i)
        if (value_top[-i].type == VT_NAME) resolve_name(&value_top[-i]);
    require_values(count == 1 ? 1 : 2);
    int operands = count == 1 ? 1 : 2;
    mismatch_applying(row.token, false, operands, value_top + 1 - operands);
    if (count == 1 && e->op == OPI_MINUS)
      op_negate(0);
    else if (count == 1 && e->op == OPI_PLUS)
      ;  // prefix "+" leaves its operand as it is, unchecked
    else
      row.handler(row.parameter);
    mismatch_done();
  }
  active_parse.op_top = e - 1;
  active_parse.op_top->count = int8_t(active_parse.op_top->count + 1);
}

expr_value* expr_parse(const char* text, const char** end_out) {
  parse_state_saver saver;
  // Every parse, a nested one (EVAL, TYPE) included, holds a frame, which
  // bounds the nesting at FRAME_LIMIT. Nothing is left to release on a raise:
  // the saver restores the outer parse state as the raise leaves.
  guarded(
      [&] {
        parse_state& ps = active_parse;
        ps.lenient_end = end_out != nullptr ? 1 : 0;
        ps.after_operand = 0;
        ps.cursor = text;
        ps.memo_text = lex_take_memo_text(text);
        skip_blanks();
        *ps.op_top = {OP_BOTTOM, 0, 0, NO_FUNCTION};
        parse_tokens();
        finish_parse();
        if (end_out != nullptr) *end_out = ps.cursor;
      },
      [] {});
  return value_top;
}

expr_value* expr_evaluate(const char* text, const char** end_out, table_handle* table) {
  current_table = table;
  active_parse.op_top = &operator_stack[0];
  value_stack_reset();
  string_space_reset();
  return expr_parse(text, end_out);
}

table_handle* expr_current_table() { return current_table; }

void expr_shutdown() {
  field_scratch_free();
  string_space_free();
  current_table = nullptr;
}
