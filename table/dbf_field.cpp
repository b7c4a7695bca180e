#include "table/dbf_field.h"

#include "dbcore/ascii.h"
#include "table/dbf.h"
#include "table/dbf_handle.h"

uint8_t* dbf_field_descriptor(table_handle* table, int16_t n) {
  uint8_t* first = nullptr;
  int16_t count = dbf_fields(table, &first);
  if (n < 0 || count < n + 1) return nullptr;
  return first + DBF_DESCRIPTOR_SIZE * n;
}

int16_t dbf_find_field(table_handle* table, const char* name, size_t length) {
  uint8_t* first = nullptr;
  int16_t count = dbf_fields(table, &first);
  for (int16_t i = 0; i < count; ++i) {
    // The stored name is compared within its 11 bytes: a name that fills
    // them all ends there, not at the type letter after it.
    const uint8_t* stored = first + DBF_DESCRIPTOR_SIZE * i + FD_NAME;
    size_t j = 0;
    while (j < size_t(FD_NAME_SIZE) && j < length && stored[j] != 0 &&
           ascii::to_upper(char(stored[j])) == ascii::to_upper(name[j]))
      ++j;
    bool stored_ends = j == size_t(FD_NAME_SIZE) || stored[j] == 0;
    if (stored_ends && j == length) return i;
  }
  return -1;
}
