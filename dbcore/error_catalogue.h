// The message catalogue: one text per library code.
#ifndef DBCORE_ERROR_CATALOGUE_H
#define DBCORE_ERROR_CATALOGUE_H

#include <cstdint>

// Codes below this are host error numbers (the standard library's count of
// error numbers); their text is strerror's.
constexpr int16_t OS_ERROR_LIMIT = 134;  // one above the largest Linux errno

constexpr int CATALOGUE_SIZE = 85;

// The text for a library code, or null when the catalogue holds none.
const char* catalogue_text(int16_t code);

#endif  // DBCORE_ERROR_CATALOGUE_H
