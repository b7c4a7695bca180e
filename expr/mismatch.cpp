#include "expr/mismatch.h"

#include "expr/engine.h"

const expr_mismatch& expr_last_mismatch(const expr_engine& e) { return e.last_mismatch; }

void expr_mismatch_clear(expr_engine& e) {
  e.last_mismatch = expr_mismatch{};
  e.mismatch_now = {};
}

const expr_mismatch& expr_last_mismatch() { return expr_last_mismatch(expr_default_engine()); }

void expr_mismatch_clear() { expr_mismatch_clear(expr_default_engine()); }

void mismatch_met(expr_engine& e) {
  expr_mismatch& last = e.last_mismatch;
  const mismatch_applied& now = e.mismatch_now;
  last = expr_mismatch{};
  if (!now.what) return;
  last.what = now.what;
  last.function = now.function;
  last.count = uint8_t(now.count < MISMATCH_OPERANDS ? now.count : MISMATCH_OPERANDS);
  for (int i = 0; i < last.count; ++i) last.types[i] = now.operands[i].type;
}
