#include "expr/engine.h"

expr_engine::~expr_engine() { expr_release(*this); }

expr_engine& expr_default_engine() {
  // Made on first use, so it is given back before the tagged memory's own
  // bookkeeping at the end of the program.
  static expr_engine engine;
  return engine;
}

void expr_release(expr_engine& e) {
  field_scratch_free(e);
  string_space_free(e);
  e.table = nullptr;
}
