// IIF and the nested evaluations EVAL and TYPE.
//
// A nested evaluation parses the argument's characters on top of the value
// stack of the same engine, with its current table and string space, and
// leaves exactly one entry for the call: value_top is back at the argument's
// entry on every exit, normal or by raise. An empty or all-blank text yields no value (VT_NONE for
// EVAL, "U" for TYPE), as an empty expression does at the top level.
#include <bit>

#include "dbcore/error.h"
#include "expr/builtins.h"
#include "expr/engine.h"
#include "expr/parser.h"
#include "expr/result.h"

namespace {

// Types TYPE reports with their letter: numeric, date, logical, character, memo.
constexpr uint8_t TYPE_REPORTED = 0x3D;

// Puts the engine's value_top back where it was when the guard was made.
class value_top_guard {
 public:
  explicit value_top_guard(expr_engine& e) : e_(e), saved_(e.value_top) {}
  ~value_top_guard() { e_.value_top = saved_; }
  value_top_guard(const value_top_guard&) = delete;
  value_top_guard& operator=(const value_top_guard&) = delete;
  expr_value* saved() const { return saved_; }

 private:
  expr_engine& e_;
  expr_value* saved_;
};

// Runs the nested parse of the entry's text on the same engine; null when it
// pushed nothing.
expr_value* evaluate_nested(expr_engine& e, const expr_value* source,
                            const value_top_guard& guard) {
  const char* text = make_terminated(e, source->text);
  expr_value* result = expr_parse(e, text, nullptr);
  return result == guard.saved() ? nullptr : result;
}

// The letter of a type: "N", "D", "L", "C", "M" by its lowest set bit.
const char* type_letter(value_type type) {
  return type_letters[std::countr_zero(value_type(type & TYPE_REPORTED)) + 1];
}

}  // namespace

void fn_iif(expr_engine&, expr_value* args, uint16_t) {
  // Both choices were evaluated before the call; the chosen one is copied whole.
  args[0] = args[0].logical != 0 ? args[1] : args[2];
}

void fn_eval(expr_engine& e, expr_value* args, uint16_t) {
  value_top_guard guard(e);
  expr_value* result = evaluate_nested(e, &args[0], guard);
  if (result == nullptr) {
    args[0].type = VT_NONE;
    return;
  }
  args[0] = *result;
}

void fn_type(expr_engine& e, expr_value* args, uint16_t) {
  const char* letter = type_letters[VT_NONE];
  {
    value_top_guard guard(e);
    // An explicit frame rather than guarded(): TYPE answers instead of
    // passing the error on.
    error_frame frame;
    try {
      expr_value* result = evaluate_nested(e, &args[0], guard);
      if (result != nullptr) letter = type_letter(check_type(e, result, TYPE_REPORTED)->type);
      frame.pop();
    } catch (const db_error& error) {
      if (!frame.caught(error)) throw;
      // Every error of the nested run only means the text has no type.
      frame.pop();
      letter = type_letters[VT_NONE];
    }
  }
  push_cstring_view(e, letter);
}
