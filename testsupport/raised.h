// The code a piece of work raises, 0 when it raises nothing: for tests that
// compare an operation's error with the one expected.
#ifndef TESTSUPPORT_RAISED_H
#define TESTSUPPORT_RAISED_H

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

#endif  // TESTSUPPORT_RAISED_H
