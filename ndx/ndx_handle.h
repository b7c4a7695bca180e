// The open index file and checked access to its blocks.
//
// An index_handle exists from ndx_open_file to ndx_release and belongs to one slot
// of one table. It keeps a working copy of header bytes 0 to 23 (root and
// next-free numbers change with splits; header_dirty says block 0 must get
// them back on release) and the path of the last descent.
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
#include "ndx/ndx_format.h"

constexpr int NDX_MAX_DEPTH = 24;

struct ndx_header {
  uint32_t root_page;
  uint32_t next_free_page;
  uint8_t reserved1[4];
  uint16_t key_len;
  uint16_t keys_per_page;
  uint16_t numeric;
  uint16_t group_len;
  uint8_t reserved2[4];
};

void ndx_header_decode(ndx_header* header, const uint8_t* block0);
void ndx_header_encode(const ndx_header* header, uint8_t* block0);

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
  // Character values longer than the key length, cut to it: how many
  // records gave one (each counted once, however often its key is made), the
  // last of them and the longest value met.
  uint32_t keys_cut;
  uint32_t last_cut_record;
  uint16_t longest_cut;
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

// Raises 0x3012 unless: 1 <= key_len, key_len + 8 <= group_len, 2 <=
// keys_per_page, keys_per_page * group_len <= 504, key_len 8 for numeric keys,
// and 0x3010 unless 1 <= root_page < next_free_page.
void ndx_check_geometry(const index_handle* index);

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
