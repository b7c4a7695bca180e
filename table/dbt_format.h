// The memo file, byte by byte (little-endian). Blocks of 512 bytes; block n
// lies at n * 512.
//
//   OFFSET  SIZE  FIELD
//   0       4     next free block: where the next new memo text goes
//   4       508   rest of block 0, not read
//   512     512   memo blocks 1, 2, ... (texts, not interpreted here)
#ifndef TABLE_DBT_FORMAT_H
#define TABLE_DBT_FORMAT_H

#include <cstdint>

constexpr uint16_t DBT_BLOCK_SIZE = 512;
constexpr int DBT_NEXT_FREE = 0;
constexpr uint8_t DBT_BLANK = ' ';  // a block at or past the next free one reads as blanks
constexpr const char* DBT_EXTENSION = ".DBT";

#endif  // TABLE_DBT_FORMAT_H
