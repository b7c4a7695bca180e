// instcheck's own few lines for the platform (host_posix.cpp, host_win.cpp,
// chosen at build time; host.cpp for both), standing in for the MS-DOS
// find-first service with the normal-file attribute.
//
// Names are looked up in the current folder as MS-DOS does, ignoring case:
// the entry of exactly that name when it exists, otherwise the one entry whose
// name matches ignoring ASCII case. When two or more entries match ignoring
// case and none exactly, the lookup is ambiguous and finds nothing. Only
// regular files are found (a symbolic link counts as what it points to): a
// folder of the name counts as missing, as find-first with the normal-file
// attribute reports it.
#ifndef VERIFY_HOST_H
#define VERIFY_HOST_H

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

// The packed date limits: 1980-01-01 and 2107-12-31.
constexpr uint16_t DOS_DATE_MIN = (0 << 9) | (1 << 5) | 1;
constexpr uint16_t DOS_DATE_MAX = (127 << 9) | (12 << 5) | 31;

struct host_file {
  std::string name;  // the entry's own name (its case may differ from the name asked)
  int64_t size;      // bytes
  uint16_t date;     // local last-write date, packed (see host_pack_date)
};

// The entry of the current folder that name designates (exact, else the one
// case-insensitive match), of any type, or nothing.
std::optional<std::string> host_find_entry(const char* name);

// Find-first: the regular file that name designates, with its size and date.
std::optional<host_file> host_find_file(const char* name);

// Packs a calendar date as MS-DOS does: bits 15-9 year - 1980, bits 8-5 month,
// bits 4-0 day. A date before 1980-01-01 packs as 1980-01-01 and one after
// 2107-12-31 as 2107-12-31: clamping keeps the order of dates, and a found date
// is then never 0 ("not checked" in the manifest). REQUIRES: month 1 to 12,
// day 1 to 31.
uint16_t host_pack_date(long year, int month, int day);

// The packed local date of a moment (a moment the host cannot convert is
// clamped by its sign).
uint16_t host_dos_date(std::time_t moment);

#endif  // VERIFY_HOST_H
