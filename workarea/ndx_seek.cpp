#include "workarea/ndx_seek.h"

#include <cstring>

#include "dbcore/bytes.h"
#include "dbcore/error.h"
#include "dbcore/memory.h"
#include "ndx/ndx.h"
#include "ndx/ndx_format.h"
#include "ndx/ndx_keys.h"
#include "ndx/ndx_search.h"
#include "table/dbf.h"
#include "table/dbf_handle.h"
#include "workarea/workarea.h"

namespace {

index_handle* controlling_index(const table_handle* table) {
  int16_t slot = table->controlling_slot;
  return slot >= 0 && slot < INDEX_SLOTS ? table->index_slots[slot] : nullptr;
}

uint8_t* key_buffer(stack_scratch& scratch, const index_handle* index) {
  uint8_t* key = scratch.data();
  if (!key) raise_code(ERR_NO_MEMORY);
  std::memset(key, 0, ndx_key_len(index));
  return key;
}

}  // namespace

void ndx_sync_position(table_handle* table) {
  if (table->index_position_valid) return;
  index_handle* index = controlling_index(table);
  if (!index) raise_code(ERR_NO_CONTROLLING_INDEX);
  ndx_check_geometry(index);
  stack_scratch scratch(ndx_key_len(index));
  uint8_t* key = key_buffer(scratch, index);
  ndx_index_key(index, table, key);
  if (!ndx_locate(index, key, table->recno)) raise_code(ERR_NOT_IN_INDEX);
  table->index_position_valid = 1;
}

int16_t ndx_seek(table_handle* table, const void* key) {
  index_handle* index = controlling_index(table);
  if (!index) raise_code(ERR_NO_CONTROLLING_INDEX);
  commit_keys(table);
  ndx_check_geometry(index);
  // The search key takes the form of an entry's key: a shorter text is
  // followed by zero bytes, so no compare reads past the caller's text.
  stack_scratch scratch(ndx_key_len(index));
  uint8_t* search = key_buffer(scratch, index);
  if (ndx_is_numeric(index)) {
    std::memcpy(search, key, NUMERIC_KEY_LEN);
  } else {
    const char* text = static_cast<const char*>(key);
    std::memcpy(search, text, strnlen(text, ndx_key_len(index)));
  }
  table->index_position_valid = 0;
  uint32_t recno = ndx_descend(index, ndx_compare, search);
  if (recno) {
    dbf_goto(table, int32_t(recno), dbf_move::RECORD);
    table->found = 1;
  } else {
    dbf_goto(table, 1, dbf_move::FROM_END);
    table->found = 0;
  }
  table->index_position_valid = 1;
  return table->found;
}

uint32_t ndx_goto(table_handle* table, int32_t n, dbf_move mode) {
  index_handle* index = controlling_index(table);
  if (!index) return dbf_goto(table, n, mode);
  commit_keys(table);
  bool was_bof = table->position == POS_BOF;
  int64_t moves = n;
  uint8_t* entry = nullptr;
  switch (mode) {
    case dbf_move::RECORD:
      table->index_position_valid = 0;
      ndx_descend(index, probe_before_all, nullptr);
      entry = ndx_step(index, ndx_path_depth(index), 0);
      moves -= 1;  // n = 1 is the first entry
      break;
    case dbf_move::SKIP:
      if (table->position == POS_EOF)
        return ndx_goto(table, int32_t(uint32_t(n) + table->recno - table->record_count),
                        dbf_move::FROM_END);
      ndx_sync_position(table);
      entry = ndx_step(index, ndx_path_depth(index), 0);
      break;
    case dbf_move::FROM_END:
      table->index_position_valid = 0;
      ndx_descend(index, probe_after_all, nullptr);
      entry = ndx_step(index, ndx_path_depth(index), -1);  // n = 0 is the last entry
      break;
    default:
      raise_code(ERR_MOVE_MODE);
  }

  uint32_t target;
  bool off_start = false;
  if (!entry) {
    target = table->record_count + 1;  // an empty index
  } else {
    int delta = moves > 0 ? 1 : -1;
    for (int64_t left = moves > 0 ? moves : -moves; left > 0 && entry; --left)
      entry = ndx_step(index, ndx_path_depth(index), delta);
    if (entry) {
      target = get_u32(entry + ENTRY_RECNO);
    } else if (delta > 0) {
      target = table->record_count + 1;
    } else {
      target = ndx_goto(table, 1, dbf_move::RECORD);
      off_start = true;
    }
  }
  // dbf_goto decides POS_RECORD or POS_EOF from the target itself, so a
  // record number beyond the table never passes for a record.
  dbf_goto(table, int32_t(target), dbf_move::RECORD);
  if (off_start) table->position = POS_BOF;
  table->index_position_valid = 1;
  if (off_start && was_bof) raise_code(ERR_BOF);
  return target;
}
