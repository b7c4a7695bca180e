// Index engine entry points used by the table engine.
#ifndef NDX_NDX_H
#define NDX_NDX_H

#include <cstdint>

struct table_handle;

// Closes the index in a slot (committing pending keys first); nothing for a
// slot outside 0 to 9 or an empty slot.
void ndx_close_slot(table_handle* table, int16_t slot);

// The current record's bytes after its deletion flag, fetched for writing,
// after remembering every index's key. Raises 0x1001 at end of file.
uint8_t* record_for_write(table_handle* table);
// Brings every index up to date with the current record when keys are pending.
void commit_keys(table_handle* table);
// Sets keys_pending without remembering keys, then commits.
void mark_and_commit(table_handle* table);

#endif  // NDX_NDX_H
