// The manifest updver.dat of instcheck and its reader.
//
// The manifest is a text of unsigned decimal numbers separated by white space
// (blank, tab, CR, LF, VT, FF), read as records of four: group mask, file
// number, size, date. A byte 0x1A (Ctrl-Z) ends the text, as MS-DOS text mode
// reads it. The reader accepts only a clean sequence of whole records and
// refuses, naming the record (counted from 1):
//   - any other byte: a letter, a sign, a point, a comma, a control byte;
//   - a record cut short by the end of the text;
//   - a 259th record (the table holds 258);
//   - a file number above 60;
//   - a number too large for its field: group mask and date above 65535,
//     size above 4294967295.
// It decides on each byte as it comes, so it never holds more than one number
// in progress and never writes past its table: a refusal stops it at once.
#ifndef VERIFY_MANIFEST_H
#define VERIFY_MANIFEST_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t MANIFEST_MAX_RECORDS = 258;
constexpr int MANIFEST_FIELDS = 4;  // group mask, file number, size, date

struct manifest_record {
  uint16_t groups;       // bits of the group table; several allowed
  uint16_t file_number;  // 0 to 60
  uint32_t size;         // expected size in bytes; 0 = not checked
  uint16_t date;         // expected packed MS-DOS date; 0 = not checked
};

struct manifest {
  std::array<manifest_record, MANIFEST_MAX_RECORDS> records{};
  size_t count = 0;  // records in file order: records[0 .. count-1]
};

// Reads a manifest byte by byte. Feed every byte of the file, then call
// manifest_finish once; the manifest is good when manifest_refused is false.
struct manifest_reader {
  manifest table;
  // State of the record in progress.
  int field = 0;           // numbers of the record completed so far, 0 to 3
  bool in_number = false;  // a number is being read
  uint64_t value = 0;      // its value so far (never above the field's limit)
  uint32_t fields[MANIFEST_FIELDS] = {};
  bool stopped = false;  // end mark seen or refused: later bytes are ignored
  // Set when refused.
  bool refused = false;
  size_t refused_record = 0;  // the record the refusal names, from 1
  std::string reason;         // why, e.g. "'x' is not part of an unsigned number"
};

// Takes the next byte. Returns false once the reader has stopped (refusal or
// the 0x1A end mark): the caller may stop reading then.
bool manifest_feed(manifest_reader& reader, unsigned char byte);
// The end of the file: completes the last number and refuses a record cut
// short.
void manifest_finish(manifest_reader& reader);

// One record as a manifest line, the four numbers in decimal separated by one
// blank and ended by "\n": exactly what the reader takes back.
std::string manifest_record_line(const manifest_record& rec);

#endif  // VERIFY_MANIFEST_H
