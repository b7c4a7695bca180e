// The dBASE III table file, byte by byte (little-endian):
//
//   OFFSET  SIZE  FIELD
//   0       1     version: bits 0-6 = 3; bit 7 = a memo file belongs to it
//   1       3     date of last update: year - 1900, month, day
//   4       4     record count
//   8       2     header length: 32 + 32 per field + 1
//   10      2     record length, deletion flag included
//   12      20    reserved, preserved
//   32      32*n  field descriptors
//   32+32n  1     terminator 0x0D
//   hdrlen  reclen each: records from 1
//
// Field descriptor:
//   0   11  name, zero-padded
//   11  1   type letter C N D L M
//   12  2   field offset in the record data (filled in memory)
//   14  2   reserved
//   16  1   length
//   17  1   decimal count
//   18  14  reserved
//
// Record: the deletion flag (' ' live, '*' deleted), then the fields.
#ifndef TABLE_DBF_FORMAT_H
#define TABLE_DBF_FORMAT_H

#include <cstdint>

constexpr int DBF_VERSION = 0;
constexpr int DBF_UPDATE_YEAR = 1;
constexpr int DBF_UPDATE_MONTH = 2;
constexpr int DBF_UPDATE_DAY = 3;
constexpr int DBF_RECORD_COUNT = 4;
constexpr int DBF_HEADER_LENGTH = 8;
constexpr int DBF_RECORD_LENGTH = 10;
constexpr int DBF_FILE_HEADER_SIZE = 4 + 4 + 2 + 2 + 20;  // 32
constexpr int DBF_DESCRIPTOR_SIZE = 11 + 1 + 2 + 2 + 1 + 1 + 14;  // 32
constexpr int DBF_FIRST_READ = DBF_FILE_HEADER_SIZE + DBF_DESCRIPTOR_SIZE;  // 64
constexpr uint8_t DBF_TERMINATOR = 0x0D;
constexpr uint8_t DBF_MEMO_FLAG = 0x80;
constexpr uint8_t DBF_DELETED = '*';
constexpr uint8_t DBF_LIVE = ' ';

constexpr int FD_NAME = 0;
constexpr int FD_NAME_SIZE = 11;
constexpr int FD_TYPE = 11;
constexpr int FD_OFFSET = 12;
constexpr int FD_LENGTH = 16;
constexpr int FD_DECIMALS = 17;

#endif  // TABLE_DBF_FORMAT_H
