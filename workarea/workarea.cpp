// The index slots of a table, the commit protocol, and the hooks through
// which the table calls them.
#include "workarea/workarea.h"

#include <cstring>
#include <optional>

#include "dbcore/error.h"
#include "dbcore/internal_sites.h"
#include "dbcore/file_io.h"
#include "dbcore/memory.h"
#include "ndx/ndx.h"
#include "ndx/ndx_keys.h"
#include "table/dbf.h"
#include "table/dbf_handle.h"

namespace {

// The scratch buffer's bytes, zero-filled.
uint8_t* zeroed(stack_scratch& scratch, size_t size) {
  uint8_t* p = scratch.data();
  if (!p) raise_code(ERR_NO_MEMORY);
  std::memset(p, 0, size);
  return p;
}

void free_old_keys(table_handle* table) {
  for (index_handle* index : table->index_slots)
    if (index) ndx_drop_old_key(index);
}

void commit(table_handle* table, bool fresh_record) {
  if (!table->keys_pending) return;
  guarded(
      [&] {
        table->keys_pending = 0;
        table->index_position_valid = 0;
        for (index_handle* index : table->index_slots)
          if (index) commit_index(index, table, fresh_record);
      },
      [&] { free_old_keys(table); });
}

// Before main, so that a table opened before its first index finds them.
[[maybe_unused]] const bool hooks_installed = (workarea_install_hooks(), true);

}  // namespace

void workarea_install_hooks() {
  dbf_hooks.memo_pool = ndx_shared_pool;
  dbf_hooks.commit_keys = commit_keys;
  dbf_hooks.save_old_keys = save_old_keys;
  dbf_hooks.close_slot = ndx_close_slot;
}

namespace {

// The slot an open takes: slot itself (0 to 9), or for a negative slot the
// first free one from 1 to 9. Raises 0x3006, 0x300a or 0x3007 (message: the
// path).
int16_t slot_for(table_handle* table, const char* path, int16_t slot) {
  if (slot < 0) {
    for (int16_t s = 1; s < INDEX_SLOTS && slot < 0; ++s)
      if (!table->index_slots[s]) slot = s;
    if (slot < 0) raise_error(ERR_NO_FREE_SLOT, path);
  } else if (slot >= INDEX_SLOTS) {
    // The slots are ten pointers: a number beyond them has no slot.
    raise_error(ERR_SLOT_RANGE, path);
  }
  if (table->index_slots[slot]) raise_error(ERR_SLOT_IN_USE, path);
  return slot;
}

int16_t put_in_slot(table_handle* table, index_handle* index, int16_t slot) {
  table->index_slots[slot] = index;
  if (slot == table->controlling_slot) table->index_position_valid = 0;
  return slot;
}

}  // namespace

int16_t ndx_open(table_handle* table, const char* path, int16_t slot) {
  workarea_install_hooks();
  slot = slot_for(table, path, slot);
  return put_in_slot(table, ndx_open_file(path), slot);
}

int16_t ndx_open_fd_in_slot(table_handle* table, int fd, const char* path, int16_t slot) {
  workarea_install_hooks();
  guarded([&] { slot = slot_for(table, path, slot); }, [&] { file_close(fd); });
  return put_in_slot(table, ndx_open_fd(fd, path), slot);
}

void ndx_close_slot(table_handle* table, int16_t slot) {
  if (slot < 0 || slot >= INDEX_SLOTS || !table->index_slots[slot]) return;
  std::optional<db_error> failure;
  run_guarded([&] { commit_keys(table); }, failure);
  index_handle* index = table->index_slots[slot];
  table->index_slots[slot] = nullptr;
  run_guarded([&] { ndx_release(index); }, failure);
  if (failure) reraise(*failure);
}

void ndx_close_all(table_handle* table) {
  std::optional<db_error> failure;
  run_guarded([&] { commit_keys(table); }, failure);
  for (int16_t slot = 0; slot < INDEX_SLOTS; ++slot)
    run_guarded([&] { ndx_close_slot(table, slot); }, failure);
  table->controlling_slot = 1;
  if (failure) reraise(*failure);
}

const char* ndx_slot_key_expr(table_handle* table, int16_t slot) {
  if (slot < 0 || slot >= INDEX_SLOTS) raise_code(ERR_SLOT_RANGE);
  index_handle* index = table->index_slots[slot];
  return index ? ndx_key_expr(index) : "";
}

index_handle* ndx_slot(const table_handle* table, int16_t slot) {
  return slot >= 0 && slot < INDEX_SLOTS ? table->index_slots[slot] : nullptr;
}

void save_old_keys(table_handle* table) {
  if (table->keys_pending) return;
  guarded(
      [&] {
        table->keys_pending = 1;
        // The keys stay owned here until every index has its key, so a
        // failure part way gives back the ones taken so far.
        tagged_block<uint8_t> saved[INDEX_SLOTS];
        for (int slot = 0; slot < INDEX_SLOTS; ++slot) {
          index_handle* index = table->index_slots[slot];
          if (!index) continue;
          if (ndx_old_key(index)) raise_internal(ERR_KEY_SAVED, internal_check::OLD_KEY_STILL_SAVED);
          ndx_check_geometry(index);
          stack_scratch scratch(ndx_key_len(index));
          uint8_t* key = zeroed(scratch, ndx_key_len(index));
          ndx_index_key(index, table, key);
          saved[slot] = tagged_block<uint8_t>(tagged_alloc(ndx_key_len(index), TAG_HANDLE));
          std::memcpy(saved[slot].get(), key, ndx_key_len(index));
        }
        for (int slot = 0; slot < INDEX_SLOTS; ++slot)
          if (saved[slot].get()) ndx_keep_old_key(table->index_slots[slot], saved[slot].release());
      },
      [&] { table->keys_pending = 0; });
}

// The table's write path, whose save_old_keys hook is this layer's.
uint8_t* record_for_write(table_handle* table) { return dbf_record_for_write(table); }

void commit_keys(table_handle* table) { commit(table, false); }

void mark_and_commit(table_handle* table) {
  table->keys_pending = 1;
  commit(table, true);
}
