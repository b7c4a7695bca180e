// Index engine entry points used by the rest of the system: index files
// created, opened and released, and the shared page pool.
//
// An index is used only through a table: the work area (workarea/workarea.h)
// opens it into one of the table's ten slots and carries every change of a
// record into every index in the slots. The index and memo files of the whole
// program share one pool of 512-byte pages, created on first use and never
// destroyed.
//
// Errors (besides those of file transfers, the pool and key evaluation):
//   0x300d key expression over 487 characters, 0x300f key length outside 1 to
//   100; for an index file that cannot be right (message: its path) 0x3009
//   inconsistent tree, 0x3010 block number out of range, 0x3011 key count
//   out of range, 0x3012 key or entry length invalid, 0x3013 tree deeper than
//   24 levels (also refused to a split that would grow it so), 0x3015 key
//   expression not terminated.
#ifndef NDX_NDX_H
#define NDX_NDX_H

#include <cstdint>

struct index_handle;
struct page_pool;

// Writes a new, empty index file (header and an empty root leaf, 1024
// bytes). The create is exclusive: anything already at the name (a dangling
// symbolic link included) fails with EEXIST and is left as it is. Checks in
// this order: 0x300d, 0x300f (nothing created), then the host error with the
// path.
void ndx_create(const char* path, const char* key_expr, uint8_t numeric, int16_t key_len);
// ndx_create with its file kept open: returns the descriptor, for
// ndx_open_fd, so that the file created is the file built and its name is
// never opened again (something put at the name meanwhile is never
// written). after_create, when given, is called with the path between the
// create and the first write (tests change what is at the name there). On a
// failure after the create the descriptor is closed and the file stays.
int ndx_create_open(const char* path, const char* key_expr, uint8_t numeric, int16_t key_len,
                    void (*after_create)(const char* path) = nullptr);
// The checks ndx_create makes before its file, in its order: 0x300d, 0x300f
// (message: the path).
void ndx_check_new(const char* path, const char* key_expr, int16_t key_len);
// Writes a new, empty index (header and an empty root leaf) at the start of
// the open file fd, after the checks of ndx_check_new; path names it in
// errors. The descriptor stays open.
void ndx_write_empty(int fd, const char* path, const char* key_expr, uint8_t numeric,
                     int16_t key_len);

// Opens an index file and returns its handle, which the caller puts in a
// slot. On any failure nothing stays allocated or open.
index_handle* ndx_open_file(const char* path);
// Opens the index in the open file fd, which the handle takes over (closed
// by ndx_release, and on any failure here). path is the file's name, for
// messages and the folder of the build's temporary files.
index_handle* ndx_open_fd(int fd, const char* path);
// Writes back the header copy when it changed and the file's changed blocks,
// closes the file and frees the handle. Even when a write-back fails, the
// handle is released (the file's remaining changes are dropped) and the
// failure is raised.
void ndx_release(index_handle* index);
// Writes the index's changed blocks to its file in block order, runs of
// consecutive blocks in one write each; they stay cached. ndx_release does
// this first.
void ndx_flush(index_handle* index);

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

// What an open index is: its descriptor, its canonical path, the name it
// was opened by (for messages), its key length and whether its keys are
// numbers (doubles, for numeric and date keys) rather than characters.
int ndx_fd(const index_handle* index);
const char* ndx_path(const index_handle* index);
const char* ndx_name(const index_handle* index);
uint16_t ndx_key_len(const index_handle* index);
bool ndx_is_numeric(const index_handle* index);

// Raises 0x3012 unless: 1 <= key_len, key_len + 8 <= group_len, 2 <=
// keys_per_page, keys_per_page * group_len <= 504, key_len 8 for numeric keys,
// and 0x3010 unless 1 <= root_page < next_free_page.
void ndx_check_geometry(const index_handle* index);

// The key expression, read from block 0 each time; valid while that block
// stays in the pool. Raises 0x3009 when block 0 holds no terminated text.
const char* ndx_key_expr(index_handle* index);

#endif  // NDX_NDX_H
