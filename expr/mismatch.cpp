#include "expr/mismatch.h"

namespace {
expr_mismatch applying;  // what the parser applies now
expr_mismatch last;      // what it applied at the last mismatch
}  // namespace

const expr_mismatch& expr_last_mismatch() { return last; }

void expr_mismatch_clear() {
  last = expr_mismatch{};
  applying = expr_mismatch{};
}

void mismatch_applying(const char* what, bool function, int count) {
  applying.what = what;
  applying.function = function;
  applying.count = uint8_t(count < MISMATCH_OPERANDS ? count : MISMATCH_OPERANDS);
}

void mismatch_operand(int position, value_type type) {
  if (position >= 0 && position < MISMATCH_OPERANDS) applying.types[position] = type;
}

void mismatch_done() { applying.what = nullptr; }

void mismatch_met() { last = applying; }
