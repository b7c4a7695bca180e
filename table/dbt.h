// The memo file of a table: the .DBT file beside a table whose version byte
// has bit 0x80, made of 512-byte blocks and registered with the page pool
// that index files share (dbf_hooks.memo_pool); a table used without the
// index layer gives its memo file a pool of its own.
//
// An open memo_handle belongs to its table (the table's memo field) from
// dbt_open to dbt_close. Its path is the table's canonical path with the
// extension replaced by ".DBT"; the file is found ignoring case. Only block 0
// is read when the file opens, for the number of the next free block.
#ifndef TABLE_DBT_H
#define TABLE_DBT_H

#include <cstdint>

struct table_handle;
struct pool_client;
struct page_pool;

struct memo_handle {
  int fd;                    // -1 until the file is open
  char* path;                // tagged block
  pool_client* client;       // registration with the shared 512-byte pool
  uint32_t next_free_block;  // block 0 bytes 0 to 3, read at open
  uint8_t drop_writes;       // set while a close gives up the file's changes
  page_pool* own_pool;       // the file's own pool when none is shared, else null
};

// Opens the memo file of table and stores its handle in table->memo at once,
// so that closing the table releases it whatever fails. Raises the host error
// with the memo path when the file cannot be opened, 0x1001 when it is empty.
void dbt_open(table_handle* table);
// Writes back changed blocks, closes the file and frees the handle. A failed
// write-back still releases everything and is raised afterwards.
void dbt_close(memo_handle* memo);

// Page callbacks (context = the memo handle). A block at or past the next
// free block (block 0 always excepted) reads as 512 blanks; a short read of
// an existing block is accepted, a read returning nothing raises 0x1001.
void dbt_read_block(void* memo, uint8_t* buffer, uint32_t block);
void dbt_write_block(void* memo, uint8_t* buffer, uint32_t block);

#endif  // TABLE_DBT_H
