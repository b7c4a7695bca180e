// Index engine entry points used by the rest of the system.
//
// An index is used only through a table: it is opened into one of the
// table's ten slots, and every change of a record is carried into every index
// in the slots by the commit protocol:
//   - record_for_write remembers each index's key of the current record (once
//     per record, before its first change) and hands out the record's bytes;
//   - commit_keys, run before every move, seek and slot close, moves the
//     entries of the indexes whose key changed and touches no other;
//   - mark_and_commit adds the current record to every index (the build pass:
//     the record must not be listed yet).
// The index and memo files of the whole program share one pool of 512-byte
// pages, created on first use and never destroyed.
//
// Errors (besides those of file transfers, the pool and key evaluation):
//   0x3006 no free slot 1 to 9, 0x3007 slot in use, 0x300a slot outside 0 to 9,
//   0x300d key expression over 487 characters, 0x300f key length outside 1 to
//   100; for an index file that cannot be right (message: its path) 0x3009
//   inconsistent tree, 0x3010 block number out of range, 0x3011 key count
//   out of range, 0x3012 key or entry length invalid, 0x3013 tree deeper than
//   24 levels (also refused to a split that would grow it so), 0x3015 key
//   expression not terminated.
#ifndef NDX_NDX_H
#define NDX_NDX_H

#include <cstdint>

struct table_handle;
struct index_handle;
struct page_pool;

// Writes a new, empty index file (header and an empty root leaf, 1024
// bytes). The create is exclusive: anything already at the name (a dangling
// symbolic link included) fails with EEXIST and is left as it is. Checks in
// this order: 0x300d, 0x300f (nothing created), then the host error with the
// path.
void ndx_create(const char* path, const char* key_expr, uint8_t numeric, int16_t key_len);

// Opens an index file into slot 0 to 9, or (slot < 0) the first free slot
// from 1 to 9; returns the slot. On any failure the slot stays empty and
// nothing stays allocated or open.
int16_t ndx_open(table_handle* table, const char* path, int16_t slot);
// Writes back the header copy when it changed and the file's changed blocks,
// closes the file and frees the handle. Even when a write-back fails, the
// handle is released (the file's remaining changes are dropped) and the
// failure is raised.
void ndx_release(index_handle* index);
// Writes the index's changed blocks to its file in block order, runs of
// consecutive blocks in one write each; they stay cached. ndx_release does
// this first.
void ndx_flush(index_handle* index);
// Closes the index in a slot (committing pending keys first); nothing for a
// slot outside 0 to 9 or an empty slot.
void ndx_close_slot(table_handle* table, int16_t slot);
// Commits, closes slots 0 to 9 and makes slot 1 the controlling slot again.
void ndx_close_all(table_handle* table);

// The shared 512-byte page pool of index and memo files, created on first
// use with the current budget (at least 2 pages).
page_pool* ndx_shared_pool();
// Sets the budget in bytes (8192 at start) and resizes the pool if it exists.
void ndx_set_pool_budget(uint32_t bytes);
// Writes back and frees every page of the shared pool; the budget stays.
void ndx_pool_drop_pages();
uint32_t ndx_pool_budget();
// Releases the shared pool at the end of the program (or of an in-process
// run), writing back what its files left; the next use creates it anew.
// Never raises: when a write-back fails, the rest is freed unwritten.
// REQUIRES: no index or memo file open.
void ndx_pool_free();

// The key expression, read from block 0 each time; valid while that block
// stays in the pool. Raises 0x3009 when block 0 holds no terminated text.
const char* ndx_key_expr(index_handle* index);
// The key expression of the index in a slot; "" for an empty slot; 0x300a
// for a slot outside 0 to 9.
const char* ndx_slot_key_expr(table_handle* table, int16_t slot);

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
uint32_t ndx_goto(table_handle* table, int32_t n, int mode);

#endif  // NDX_NDX_H
