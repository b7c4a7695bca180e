#include "expr/mismatch.h"

mismatch_applied mismatch_now;

namespace {
expr_mismatch last;  // what the parser applied at the last mismatch
}  // namespace

const expr_mismatch& expr_last_mismatch() { return last; }

void expr_mismatch_clear() {
  last = expr_mismatch{};
  mismatch_now = {};
}

void mismatch_met() {
  last = expr_mismatch{};
  if (!mismatch_now.what) return;
  last.what = mismatch_now.what;
  last.function = mismatch_now.function;
  last.count = uint8_t(mismatch_now.count < MISMATCH_OPERANDS ? mismatch_now.count
                                                              : MISMATCH_OPERANDS);
  for (int i = 0; i < last.count; ++i) last.types[i] = mismatch_now.operands[i].type;
}
