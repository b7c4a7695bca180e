// The code a piece of work raises, 0 when it raises nothing, or the whole
// error it raises: for tests that compare an operation's error with the one
// expected.
#ifndef TESTSUPPORT_RAISED_H
#define TESTSUPPORT_RAISED_H

#include <gtest/gtest.h>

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

// The error work raises; a test failure (and an error of code 0) when it
// raises nothing.
template <typename Work>
db_error raised(Work&& work) {
  try {
    work();
  } catch (const db_error& e) {
    return e;
  }
  ADD_FAILURE() << "nothing raised";
  return db_error(0, nullptr, 0);
}

#endif  // TESTSUPPORT_RAISED_H
