#include "dbcore/error_catalogue.h"

#include "dbcore/error.h"

namespace {

struct catalogue_entry {
  error_code code;
  const char* text;
};

// The rows of the code list, in its order (by code; the constexpr check below
// keeps it so).
constexpr catalogue_entry error_catalogue[] = {
#define DB_ERROR_ENTRY(name, value, text) {name, text},
    DB_ERROR_CODES(DB_ERROR_ENTRY)
#undef DB_ERROR_ENTRY
};

static_assert(sizeof error_catalogue / sizeof error_catalogue[0] == CATALOGUE_SIZE);

constexpr bool catalogue_sorted() {
  for (int i = 1; i < CATALOGUE_SIZE; ++i)
    if (error_catalogue[i - 1].code >= error_catalogue[i].code) return false;
  return true;
}
static_assert(catalogue_sorted());

}  // namespace

const char* catalogue_text(error_code code) {
  for (const auto& e : error_catalogue)
    if (e.code == code) return e.text;
  return nullptr;
}
