// The open index file and checked access to its blocks.
//
// The handle's members are for the index layer alone; the layers above
// reach an index through ndx/ndx.h, ndx/ndx_keys.h, ndx/ndx_search.h and
// ndx/ndx_view.h.
//
// An index_handle exists from ndx_open_file to ndx_release and belongs to one
// slot of one table (a view, from ndx_view_open to ndx_view_close, to the
// reader of an index's bytes). It keeps a working copy of header bytes 0 to
// 23 (root and next-free numbers change with splits; header_dirty says block
// 0 must get them back on release) and the path of the last descent.
//
// Nothing read from the file is trusted; each refusal raises its code with
// the index path as message:
//   0x3012 header values under which an entry or a full node would not fit a
//          block (ndx_check_geometry);
//   0x3011 a node's key count above keys_per_page, before its entries are used;
//   0x3010 a root, child or new block number outside 1 .. next_free_page - 1;
//   0x3013 a descent past 24 levels (a cycle of child numbers ends there), or
//          a split that would make the tree deeper;
//   0x3015 a key expression without its zero byte in block 0;
//   0x3009 any other inconsistency: a node of the wrong kind for its level,
//          counts that disagree with the path, an empty leaf below the root.
#ifndef NDX_NDX_HANDLE_H
#define NDX_NDX_HANDLE_H

#include <cstdint>

#include "dbcore/error.h"
#include "dbcore/page_pool.h"
#include "ndx/ndx.h"
#include "ndx/ndx_format.h"
#include "ndx/ndx_keys.h"

// One level of the search path. count: keys for a leaf, keys + 1 for an
// inner node (its keyless last entry counts).
struct ndx_level {
  uint32_t block;
  uint8_t position;
  uint8_t count;
};

struct expr_lex_cache;

struct index_handle {
  int fd;  // -1 while not open
  char* path;  // tagged block; canonical once the file is open
  char* name;  // tagged block: the name the file was opened by, for messages
  uint8_t header_dirty;
  ndx_header header;
  pool_client* client;
  uint8_t* old_key;  // key_len bytes remembered before a change, or null
  ndx_level path_stack[NDX_MAX_DEPTH];
  int16_t depth;  // leaf level of path_stack, -1 when the path is not valid
  uint8_t drop_writes;  // set while a release gives up the file's changes
  // The key expression as a bare C, N or D field name: that field's number;
  // BARE_FIELD_NO when it is something else; BARE_FIELD_UNKNOWN until the
  // first key is made.
  int16_t bare_field;
  // A key that is not a number (NaN) has been added: it compares neither
  // less nor greater than any key, so the keys are no longer in an order a
  // binary search or a descent to the first greater key can rely on.
  uint8_t unordered_keys;
  // NAN_KEYS_KEPT unless a build refuses keys that are not numbers
  // (NAN_KEYS_REFUSED, set by mkindex on the indexes it creates): the
  // engine's search cannot find other keys reliably once a NaN key is in, so
  // such a build ends at the first NaN key with 0x4002 and the index's name,
  // as for a key of another type, and marks the index NAN_KEY_MET. General
  // key maintenance keeps NaN keys as the engine always has.
  uint8_t nan_keys;
  // Character values longer than the key length, cut to it (ndx_keys.h).
  ndx_cut_count cut;
  // What the key expression's lexer learned from its text, made at the first
  // key that is not a bare field (null when there was no memory for it;
  // lex_cache_tried keeps from asking again). Released with the handle.
  expr_lex_cache* lex_cache;
  uint8_t lex_cache_tried;
};

constexpr uint8_t NAN_KEYS_KEPT = 0;
constexpr uint8_t NAN_KEYS_REFUSED = 1;
constexpr uint8_t NAN_KEY_MET = 2;

constexpr int16_t BARE_FIELD_UNKNOWN = -2;
constexpr int16_t BARE_FIELD_NO = -1;

[[noreturn]] void ndx_corrupt(const index_handle* index, error_code code = ERR_NDX_CORRUPT);

// A node block as fetched through the pool (valid until the next fetch but
// one). entries counts the keyless last entry of an inner node.
struct ndx_node {
  uint8_t* data;
  uint16_t keys;
  uint16_t entries;
  bool leaf;
};

// Fetches a node block for reading or writing; raises 0x3010 for a block
// number outside 1 .. next_free_page - 1, 0x3011 for a key count above
// keys_per_page.
ndx_node ndx_fetch_node(index_handle* index, uint32_t block, bool for_write);

inline uint8_t* ndx_entry(const index_handle* index, uint8_t* node, int i) {
  return node + ndx_entry_offset(index->header.group_len, i);
}

#endif  // NDX_NDX_HANDLE_H
