// Tables: the dBASE III data file (.dbf), opened, positioned and closed.
//
// An open table_handle always has its file open, its header in memory, its
// own page pool whose single page is the record buffer (page number = record
// number), a position (POS_RECORD, POS_EOF or POS_BOF) and, when the version
// byte has bit 0x80, its memo file. The handle owns its header, path, pool,
// read-ahead buffer, memo handle and the index handles in its slots;
// dbf_close releases them all.
//
// Movement never reads a record; the record page is fetched when the record is
// used. A record number above record_count reads as record_length blanks.
// Every move first commits the current record's pending index keys, through
// the hooks below.
//
// Read-ahead: while records are read one after the other (record n, then
// n + 1), a read that the handle's buffer cannot answer fills it with the
// records that follow, DBF_READ_AHEAD_FIRST bytes at first, doubling up to
// DBF_READ_AHEAD_MAX, and the reads after it are copies; a read out of
// sequence (a move in index order) reads its record alone and starts the
// doubling again. The buffer holds only whole records that were in the file
// when it was filled, never one past record_count, and a record written
// through the handle is carried into it. A fill that fails, or that gives
// less than the record asked for, is retried as the plain read of that
// record, so a read fails as it would without the buffer. Without memory for
// the buffer every record is read on its own. The table's file must not be
// changed by other means while the handle is open.
#ifndef TABLE_DBF_H
#define TABLE_DBF_H

#include <cstdint>

#include "dbcore/page_pool.h"

struct index_handle;
struct memo_handle;
struct table_handle;  // table/dbf_handle.h: for this layer and the work area

constexpr int INDEX_SLOTS = 10;

// Position states.
constexpr uint8_t POS_NONE = 0;  // freshly allocated, before the first move
constexpr uint8_t POS_RECORD = 1;
constexpr uint8_t POS_EOF = 2;
constexpr uint8_t POS_BOF = 3;

constexpr uint32_t DBF_READ_AHEAD_FIRST = 8 * 1024;
constexpr uint32_t DBF_READ_AHEAD_MAX = 64 * 1024;  // room for a record of any length

// Calls from a table up to the layers that keep indexes over it, which the
// table never includes. The work-area layer installs them (workarea.h says
// when); a hook not installed is skipped: no table has an index in a slot,
// and a memo file gets a page pool of its own.
struct table_hooks {
  // The page pool that memo files share with index files, asked at every
  // memo open.
  page_pool* (*memo_pool)();
  // Before every move: brings the indexes up to date with the current record.
  void (*commit_keys)(table_handle* table);
  // Before a record is handed out for writing: remembers the indexes' keys.
  void (*save_old_keys)(table_handle* table);
  // At close, for each slot 0 to 9: closes the index in it.
  void (*close_slot)(table_handle* table, int16_t slot);
};
extern table_hooks dbf_hooks;

// Opens a table for reading and writing, positioned on record 1 (or at end of
// file when it has none). Raises the host error with path as message when the
// file cannot be opened, 0x1001 for a file shorter than 64 bytes or than its
// header, 0x300E for a version other than 3, 0x3001 without the 0x0D
// terminator. On any failure nothing stays allocated or open.
table_handle* dbf_open(const char* path, uint16_t min_page_size);
// Opens a table as dbf_open does, but its file (and its memo file) for
// reading only, for a reader that must never change a table, and one it may
// not write: dbf_record_for_write (and so dbf_delete and dbf_recall) raises
// EACCES with the path as message, and the close writes nothing.
table_handle* dbf_open_read(const char* path, uint16_t min_page_size);
// A reader of an open table for another thread: a handle over the source's
// file and a copy of its header, with its own record page, read-ahead and
// position (on record 1), that reads its records at their offsets, never
// using or moving the file's position, so that readers on several threads
// read side by side while the source is left alone. It reads as the source
// would (record_count, fields and the found flag are the source's), is
// opened for reading only (as dbf_open_read), and has no memo file and no
// indexes. Raises 0x1008 when memory runs out, with nothing left allocated.
// Close it with dbf_close before the source; its file stays open.
table_handle* dbf_open_reader(const table_handle* source);
// Closes the indexes, writes back a changed record, rewrites the header with
// today's date when a record was handed out for writing, closes the memo file
// and frees the handle. Call exactly once.
void dbf_close(table_handle* table);
// Field count; first_descriptor is set to the first 32-byte descriptor.
int16_t dbf_fields(table_handle* table, uint8_t** first_descriptor);
// Internal step of dbf_open.
void dbf_read_header(table_handle* table);
uint16_t dbf_header_length(const table_handle* table);

// How a move reads its count n. The values are the move modes of the
// engine's own calls (a mode outside them raises 0x3004).
enum class dbf_move : int {
  RECORD = 0,    // to record n (n = 1: the first)
  SKIP = 1,      // n records on from the current one (n = 1: the next)
  FROM_END = 2,  // to record record_count + n (n = 0: the last)
};

// Moves to the record that mode and n name. Returns the record number after
// the move. Raises 0x3004 (a mode outside dbf_move), 0x3005 (before the first
// record while at POS_BOF), 0x1001 (past the end while at POS_EOF, target
// other than 1).
uint32_t dbf_goto(table_handle* table, int32_t n, dbf_move mode);
uint8_t dbf_position(const table_handle* table);
uint8_t dbf_found(const table_handle* table);
// The current record's field data (the byte after the deletion flag), valid
// until the table's next record fetch.
uint8_t* dbf_record(table_handle* table);
uint16_t dbf_record_length(const table_handle* table);
// The current record's bytes after its deletion flag, fetched for writing,
// after the save_old_keys hook has run. Raises 0x1001 at end of file, EACCES
// on a table opened for reading only.
uint8_t* dbf_record_for_write(table_handle* table);
uint32_t dbf_record_count(const table_handle* table);
// The whole records the file holds after its header, as its size is now (a
// header may count more); -1 when the size cannot be read.
int64_t dbf_records_held(const table_handle* table);
// Seconds the handle has spent reading records from its file.
double dbf_read_seconds(const table_handle* table);
// The number of the current record, as the last move left it.
uint32_t dbf_recno(const table_handle* table);
// The table file's descriptor, open for the handle's life.
int dbf_fd(const table_handle* table);
// The memo file's descriptor and path; -1 and null for a table without one.
int dbf_memo_fd(const table_handle* table);
const char* dbf_memo_path(const table_handle* table);
// A number no other table opened by this process had (a closed table's
// handle address can come back, its serial never does).
uint64_t dbf_serial(const table_handle* table);
int dbf_is_deleted(table_handle* table);
void dbf_delete(table_handle* table);
void dbf_recall(table_handle* table);

// Page callbacks of the record pool (context = the table).
void dbf_read_record(void* table, uint8_t* buffer, uint32_t recno);
void dbf_write_record(void* table, uint8_t* buffer, uint32_t recno);

#endif  // TABLE_DBF_H
