#include "expr/engine.h"

expr_engine::~expr_engine() { expr_release(*this); }

constinit expr_detail::default_engine_holder expr_detail::default_engine;

void expr_release(expr_engine& e) {
  field_scratch_free(e);
  string_space_free(e);
  e.table = nullptr;
}
