// The index file, byte by byte (little-endian). The file is a sequence of
// 512-byte blocks; block n lies at n * 512. Blocks are only added at the end
// and never freed or reused.
//
// Header (block 0):
//   OFFSET  SIZE  FIELD
//   0       4     root block
//   4       4     next free block: the number the next new node gets
//   8       4     reserved, kept as found
//   12      2     key length (1 to 100 when written here)
//   14      2     keys per block: 504 / group length
//   16      2     numeric flag: 1 = keys are 8-byte doubles, 0 = characters
//   18      2     group length: key length + 8, rounded up to even
//   20      4     reserved, kept as found
//   24      488   key expression, zero-terminated (at most 487 characters);
//                 zero bytes after it
//
// Node (every other block):
//   0       4     key count k
//   4       g*k   k entries of group length g
//   4+g*k   4     inner node: child of the keyless last entry; leaf: 0
//
// Entry:
//   0       4     child block; 0 in a leaf
//   4       4     record number (from 1) in a leaf; 0 in an inner node
//   8       klen  key bytes: a double, or the characters then zero bytes
//   8+klen  0/1   padding to the even group length, 0
#ifndef NDX_NDX_FORMAT_H
#define NDX_NDX_FORMAT_H

#include <cstdint>

constexpr uint16_t NDX_BLOCK_SIZE = 512;

// Header block.
constexpr int NDX_ROOT = 0;
constexpr int NDX_NEXT_FREE = 4;
constexpr int NDX_RESERVED1 = 8;
constexpr int NDX_KEY_LEN = 12;
constexpr int NDX_KEYS_PER_PAGE = 14;
constexpr int NDX_NUMERIC = 16;
constexpr int NDX_GROUP_LEN = 18;
constexpr int NDX_RESERVED2 = 20;
constexpr int NDX_HEADER_COPY = 4 + 4 + 4 + 2 + 2 + 2 + 2 + 4;  // 24: kept in the handle
constexpr int NDX_KEY_EXPR = NDX_HEADER_COPY;
constexpr int NDX_KEY_EXPR_MAX = NDX_BLOCK_SIZE - NDX_KEY_EXPR - 1;  // 487 and its zero

// Node block.
constexpr int NODE_KEY_COUNT = 0;
constexpr int NODE_COUNT_SIZE = 4;
constexpr int NODE_ENTRIES = NODE_COUNT_SIZE;
constexpr int CHILD_SIZE = 4;  // the keyless last entry of an inner node is only this

// Entry.
constexpr int ENTRY_CHILD = 0;
constexpr int ENTRY_RECNO = 4;
constexpr int ENTRY_KEY = 4 + 4;

// Keys.
constexpr int16_t NDX_KEY_LEN_MAX = 100;
constexpr int NUMERIC_KEY_LEN = 8;  // an IEEE double
constexpr double JULIAN_DAY_OFFSET = 1720995.0;

// The deepest tree the engine descends or grows: levels from the root to
// the leaves.
constexpr int NDX_MAX_DEPTH = 24;

// Room for keys per block: a full inner node (its keys and the trailing
// child number) fits exactly in a block: 4 + keys * g + 4 <= 512.
constexpr int NODE_ENTRY_ROOM = NDX_BLOCK_SIZE - NODE_COUNT_SIZE - CHILD_SIZE;  // 504

// Group length of a key length: key length + 8, made even.
constexpr uint16_t ndx_group_len(uint16_t key_len) { return uint16_t((key_len + ENTRY_KEY + 1) & ~1); }
constexpr uint16_t ndx_keys_per_page(uint16_t group_len) { return uint16_t(NODE_ENTRY_ROOM / group_len); }

static_assert(ndx_group_len(1) == 10 && ndx_keys_per_page(10) == 50);
static_assert(ndx_group_len(8) == 16 && ndx_keys_per_page(16) == 31);
static_assert(ndx_group_len(10) == 18 && ndx_keys_per_page(18) == 28);
static_assert(ndx_group_len(100) == 108 && ndx_keys_per_page(108) == 4);

// Header bytes 0 to 23, decoded.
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

// Offset of entry i in a node.
constexpr int ndx_entry_offset(uint16_t group_len, int i) { return NODE_ENTRIES + group_len * i; }

#endif  // NDX_NDX_FORMAT_H
