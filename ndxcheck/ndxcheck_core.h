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
//   - The header's keys per block and group length are the file's own, as
//     for any file another program wrote: they are faults only where no node
//     could be read with them (an entry without room for its key, a node of
//     that many keys past its block, fewer than 2 keys per block, which no
//     split could keep), as the index engine refuses them at its open.
//   - A leaf's entries and its trailing child number hold child 0; an inner
//     entry holds record number 0.
//   - The first fault found is the one reported. The order of the search: the
//     header block, the key expression on the table, then the tree in index
//     order (each block's count and children, each key's order, each
//     separator, each entry's record), then the records the index lacks.
#ifndef NDXCHECK_NDXCHECK_CORE_H
#define NDXCHECK_NDXCHECK_CORE_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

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

// Something the index engine's search and maintenance handle but mkindex
// never writes (equal keys out of record order, blocks no path reaches, a
// header geometry of another program, text after the key expression): the
// first place it was met and how many times.
struct ndx_note {
  ndx_fault first;
  uint64_t count = 1;
};

struct ndx_check_result {
  bool sound = true;
  uint32_t entries = 0;  // leaf entries walked (all of them when sound)
  ndx_fault fault;       // the first fault, when not sound
  std::vector<ndx_note> notes;  // one per kind, in the order first met
};

struct ndx_check_options {
  // Every note is a fault: the first one met, in the search order, ends the
  // check as a fault does.
  bool strict = false;
  // Called now and then while records are read (phase "reading the table")
  // and while the tree is walked ("walking the tree"), with what is done of
  // the total (the records the table counts; 0 when unknown).
  std::function<void(const char* phase, uint64_t done, uint64_t total)> progress;
};

// A record the table cannot give (a read failure) raises its error with
// this message, followed by the record's number: the table's trouble, not a
// fault of the index.
constexpr const char NDXCHECK_TABLE_RECORD[] = "table record ";

// Checks the index. With a table, also that it lists every record of the
// table exactly once under the key its expression gives now; without one
// (null), the file alone: header, tree, key order and separators. Raises
// what a block read or a record read raises; every fault of the index is a
// result. REQUIRES: table positioned anywhere, keys of its slots committed.
ndx_check_result ndxcheck_index(const ndx_source& index, table_handle* table,
                                const ndx_check_options& options = {});

// The records the table's file holds whole after its header (its size
// against the header's record length), whatever the header counts.
uint64_t ndxcheck_records_held(table_handle* table);

// "NAME: ok, N entries" or "NAME: fault[, block B][, record R]".
std::string ndxcheck_line(const std::string& name, const ndx_check_result& result);
// One line per note: "NAME: note: what[, block B][, record R][ (first of N)]".
std::vector<std::string> ndxcheck_note_lines(const std::string& name,
                                             const ndx_check_result& result);

// Text for a person: in double quotes, without trailing zero bytes, with
// '"' and '\\' escaped by a backslash and any byte outside printable ASCII
// as \xHH.
std::string ndxcheck_quoted(const std::string& bytes);

// What block 0 holds, as read (checked or not).
struct ndx_header_info {
  std::string expr;  // the key expression, up to its zero byte
  bool terminated = false;
  uint16_t key_len = 0, keys_per_block = 0, group_len = 0, numeric = 0;
  uint32_t root = 0, next_free = 0;
  uint64_t file_size = 0;
};
// Reads block 0 alone and checks it (no node is read): its values, the
// blocks it counts against the file's size. False with no header when the
// file holds no whole block 0. The result's notes are the header's.
ndx_check_result ndxcheck_header(const ndx_source& index, ndx_header_info* header, bool* has_header,
                                 const ndx_check_options& options = {});

// Prints the header, then every entry in index order: its key (a character
// key as quoted text without its trailing zero bytes, a numeric key as a
// number, followed by the date it stands for when it is a whole Julian day
// number from the year 1 to 9999 or the blank date's) and record number.
// Returns the check of the file alone; printing stops at the first fault.
ndx_check_result ndxcheck_dump(const ndx_source& index, FILE* out,
                               const ndx_check_options& options = {});
// Prints the header, then every block the tree reaches, from the root down
// in index order: number, level, kind, key count, and its children (with
// their separators) or its entries.
ndx_check_result ndxcheck_tree(const ndx_source& index, FILE* out,
                               const ndx_check_options& options = {});

#endif  // NDXCHECK_NDXCHECK_CORE_H
