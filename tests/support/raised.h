// The code a piece of work raises, 0 when it raises nothing: for tests that
// compare an operation's error with the one expected.
#ifndef TESTS_SUPPORT_RAISED_H
#define TESTS_SUPPORT_RAISED_H

#include "dbcore/error.h"

template <typename Work>
error_code code_of(Work&& work) {
  try {
    work();
  } catch (const db_error& e) {
    return e.code();
  }
  return 0;
}

#endif  // TESTS_SUPPORT_RAISED_H
