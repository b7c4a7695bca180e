// Fields of a table: a field's descriptor decoded, and a field found by name.
//
// Every reader of fields goes through these, so that a name means the same
// field to the expression engine and to a key read straight from its field.
// A stored name ends at its first zero byte or after its 11 bytes, whichever
// comes first; names are compared with ASCII letters in either case, any other
// byte as it is.
#ifndef TABLE_DBF_FIELD_H
#define TABLE_DBF_FIELD_H

#include <cstddef>
#include <cstdint>

#include "dbcore/bytes.h"
#include "table/dbf_format.h"

struct table_handle;

struct dbf_field {
  char* name;           // in the header; not terminated when it fills its bytes
  uint8_t name_length;  // at most 11
  char type;            // the type letter as stored (C N D L M, or anything)
  uint8_t length;
  uint8_t decimals;
  uint16_t offset;  // in the record data, as dbf_read_header filled it in
};

// The 32-byte descriptor of field n (from 0); null when the table has no
// field n.
uint8_t* dbf_field_descriptor(table_handle* table, int16_t n);

inline dbf_field dbf_decode_field(uint8_t* descriptor) {
  dbf_field f;
  f.name = reinterpret_cast<char*>(descriptor + FD_NAME);
  f.name_length = 0;
  while (f.name_length < FD_NAME_SIZE && f.name[f.name_length] != 0) ++f.name_length;
  f.type = char(descriptor[FD_TYPE]);
  f.length = descriptor[FD_LENGTH];
  f.decimals = descriptor[FD_DECIMALS];
  f.offset = get_u16(descriptor + FD_OFFSET);
  return f;
}

// The number (from 0) of the first field whose stored name is the length
// bytes at name; -1 when no field has that name. name need not be terminated.
int16_t dbf_find_field(table_handle* table, const char* name, size_t length);

#endif  // TABLE_DBF_FIELD_H
