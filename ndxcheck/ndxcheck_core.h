// The index checker: an index file checked against its table, and shown
// entry by entry or block by block. It only reads.
//
// The index's bytes come through an ndx_source (the file opened for reading
// only, or bytes in memory), never through the index engine's open, so no
// block and no header can be written back. The table is read through the
// table engine and never handed out for writing, so its close writes nothing.
//
// Kept true:
//   - Every number read from the index is checked before it is used: header
//     values before a node is read, a key count before its entries, a child
//     number before its block; a block is read only when it lies wholly in the
//     file. The walk goes at most 24 levels down and reads every block at most
//     once, so any bytes end in a result, never a crash or a hang.
//   - Keys compare as the index engine compares them (ndx_compare with exact
//     comparison): character keys as unsigned bytes over the key length,
//     numeric and date keys as doubles by the sign of their difference.
//   - A record's key is made as mkindex makes it (ndx_index_key, evaluating the
//     key expression stored in the index on the record).
//   - The first fault found is the one reported. The order of the search: the
//     header block, the key expression on the table, then the tree in index
//     order (each block's count and children, each key's order, each
//     separator, each entry's record), then the records the index lacks.
#ifndef NDXCHECK_NDXCHECK_CORE_H
#define NDXCHECK_NDXCHECK_CORE_H

#include <cstdint>
#include <cstdio>
#include <string>

struct table_handle;

// The bytes of an index file.
struct ndx_source {
  const char* name;  // for messages
  uint64_t size;     // bytes in the file
  void* context;
  // Reads the 512 bytes of a block that lies wholly within size; raises on a
  // read failure.
  void (*read_block)(void* context, uint8_t* buffer, uint32_t block);
};

// An index held in memory (context: the bytes, which must outlive it).
ndx_source ndx_memory_source(const char* name, const uint8_t* bytes, uint64_t size);

// Where a fault lies: the block that holds it (0: the header) and the record
// concerned; -1 when none applies.
struct ndx_fault {
  std::string text;
  int64_t block = -1;
  int64_t record = -1;
};

struct ndx_check_result {
  bool sound = true;
  uint32_t entries = 0;  // leaf entries walked (all of them when sound)
  ndx_fault fault;       // the first fault, when not sound
};

// Checks the index. With a table, also that it lists every record of the
// table exactly once under the key its expression gives now; without one
// (null), the file alone: header, tree, key order and separators. Raises
// what a block read or a record read raises; every fault of the index is a
// result. REQUIRES: table positioned anywhere, keys of its slots committed.
ndx_check_result ndxcheck_index(const ndx_source& index, table_handle* table);

// "NAME: ok, N entries" or "NAME: fault[, block B][, record R]".
std::string ndxcheck_line(const std::string& name, const ndx_check_result& result);

// Prints the header, then every entry in index order: its key (a character
// key as quoted text without its trailing zero bytes, a numeric key as a
// number, followed by the date it stands for when it is a whole Julian day
// number from the year 1 to 9999 or the blank date's) and record number.
// Returns the check of the file alone; printing stops at the first fault.
ndx_check_result ndxcheck_dump(const ndx_source& index, FILE* out);
// Prints the header, then every block the tree reaches, from the root down
// in index order: number, level, kind, key count, and its children (with
// their separators) or its entries.
ndx_check_result ndxcheck_tree(const ndx_source& index, FILE* out);

#endif  // NDXCHECK_NDXCHECK_CORE_H
