// The work area: an open table with its ten index slots, the protocol that
// keeps every index in the slots in step with the table's records, and seek
// and movement in the order of the index in the controlling slot.
//
// Every change of a record is carried into every index in the slots by the
// commit protocol:
//   - record_for_write remembers each index's key of the current record (once
//     per record, before its first change) and hands out the record's bytes;
//   - commit_keys, run before every move, seek and slot close, moves the
//     entries of the indexes whose key changed and touches no other;
//   - mark_and_commit adds the current record to every index (the build pass:
//     the record must not be listed yet).
// Kept true:
//   - At most one set of remembered keys exists per table: the keys before
//     the first change since the last commit.
//   - A commit that fails part-way frees every remembered key, so the next
//     record change starts afresh; a failed save leaves no key remembered and
//     keys_pending clear.
//
// The table calls up into this layer through dbf_hooks (table/dbf.h): a move
// commits, a record handed out for writing remembers keys, a close closes the
// slots, and a memo file takes the pool it shares with index files. The hooks
// are installed before main in every program that links workarea.cpp, which
// every program that can open an index does (so a table opened before its
// first index, as mkindex opens it, already has them), and again by ndx_open
// before an index enters a slot.
//
// Errors (besides those of the index files, the pool and key evaluation):
//   0x3006 no free slot 1 to 9, 0x3007 slot in use, 0x300a slot outside 0 to 9.
#ifndef WORKAREA_WORKAREA_H
#define WORKAREA_WORKAREA_H

#include <cstdint>

#include "table/dbf.h"

struct index_handle;
struct table_handle;

// Installs the table's hooks (dbf_hooks) to this layer and the index layer's
// shared pool.
void workarea_install_hooks();

// Opens an index file into slot 0 to 9, or (slot < 0) the first free slot
// from 1 to 9; returns the slot. On any failure the slot stays empty and
// nothing stays allocated or open.
int16_t ndx_open(table_handle* table, const char* path, int16_t slot);
// ndx_open of the index in the open file fd (ndx_create_open), which the
// slot takes over: on any failure, a slot refused included, fd is closed.
// path is the file's name.
int16_t ndx_open_fd_in_slot(table_handle* table, int fd, const char* path, int16_t slot);
// Closes the index in a slot (committing pending keys first); nothing for a
// slot outside 0 to 9 or an empty slot.
void ndx_close_slot(table_handle* table, int16_t slot);
// Commits, closes slots 0 to 9 and makes slot 1 the controlling slot again.
void ndx_close_all(table_handle* table);
// The key expression of the index in a slot; "" for an empty slot; 0x300a
// for a slot outside 0 to 9.
const char* ndx_slot_key_expr(table_handle* table, int16_t slot);
// The index in a slot; null for an empty slot or one outside 0 to 9.
index_handle* ndx_slot(const table_handle* table, int16_t slot);

// Remembers every open index's key of the current record and sets
// keys_pending; nothing when keys_pending is already set.
void save_old_keys(table_handle* table);
// The current record's bytes after its deletion flag, fetched for writing,
// after remembering every index's key. Raises 0x1001 at end of file.
uint8_t* record_for_write(table_handle* table);
// Brings every index up to date with the current record when keys are pending.
void commit_keys(table_handle* table);
// Sets keys_pending without remembering keys, then commits.
void mark_and_commit(table_handle* table);

// Seek and movement in the order of the index in the controlling slot.
// key: zero-terminated text for character indexes, an 8-byte double for
// numeric and date indexes. Returns 1 when found; else the table is past its
// end. Raises 0x3008 without an index in the controlling slot.
int16_t ndx_seek(table_handle* table, const void* key);
// The index-order twin of dbf_goto (same n and mode). Without a controlling
// index it is dbf_goto.
uint32_t ndx_goto(table_handle* table, int32_t n, dbf_move mode);

#endif  // WORKAREA_WORKAREA_H
