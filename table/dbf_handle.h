// The table handle's members, for the table layer and for the work area,
// which keeps its index slots and commit state in it (table/dbf.h says what
// an open handle holds). Every other layer reaches a table through the
// functions of table/dbf.h, so that what a handle keeps can change without
// them.
#ifndef TABLE_DBF_HANDLE_H
#define TABLE_DBF_HANDLE_H

#include <cstdint>

#include "dbcore/page_pool.h"
#include "table/dbf.h"

struct record_ahead {
  uint8_t* buffer;  // DBF_READ_AHEAD_MAX bytes (tagged block); null: no read-ahead
  uint32_t first;   // number of the first record held
  uint32_t count;   // records held from first
  uint32_t next;    // the record a sequential read asks for next
  uint32_t fill;    // bytes asked by the last fill; 0 after a read out of sequence
};

struct table_handle {
  int fd;                      // -1 until the file is open
  char* path;                  // tagged block; canonical once the file is open
  uint8_t changed;             // a record was handed out for writing
  uint8_t found;               // result of the last seek
  uint8_t index_position_valid;  // owned by the work area
  uint8_t keys_pending;        // owned by the work area
  pool_client* record_client;
  page_pool* record_pool;
  int16_t field_count;
  uint32_t record_count;       // compared as an unsigned number
  uint16_t record_length;      // deletion flag included
  uint8_t* header;             // header_length bytes, field_offset filled in
  int16_t controlling_slot;
  index_handle* index_slots[INDEX_SLOTS];
  memo_handle* memo;
  uint8_t position;
  uint32_t recno;
  record_ahead ahead;
  // A number no other table opened by this process had: what a cache kept
  // for a table knows it by, since a new handle can take a closed one's
  // address.
  uint64_t serial;
  // Opened by dbf_open_read or dbf_open_reader: no record is handed out for
  // writing and the close writes nothing.
  uint8_t read_only;
  // Opened by dbf_open_reader: fd is its source's and is not closed with
  // this handle. (Records are read at their offsets, never using or moving
  // the file's position, on every handle.)
  uint8_t shares_file;
  // Wall time spent in reads of records from the file (a clock read a
  // transfer, never a record copied from the read-ahead buffer).
  double read_seconds;
};

#endif  // TABLE_DBF_HANDLE_H
