// The message catalogue: one text per library code, the texts of the code
// list (dbcore/error_codes.h).
#ifndef DBCORE_ERROR_CATALOGUE_H
#define DBCORE_ERROR_CATALOGUE_H

#include "dbcore/error.h"

// Codes below this are host error numbers (the standard library's count of
// error numbers); their text is strerror's.
constexpr error_code OS_ERROR_LIMIT = 134;  // one above the largest Linux errno

constexpr int CATALOGUE_SIZE = 91;

// The text for a library code, or null when the catalogue holds none.
const char* catalogue_text(error_code code);

#endif  // DBCORE_ERROR_CATALOGUE_H
