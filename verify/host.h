// instcheck's own few lines for the platform (host_posix.cpp, host_win.cpp,
// chosen at build time; host.cpp for both), standing in for the MS-DOS
// find-first service with the normal-file attribute, and opening the two
// files instcheck itself reads and writes.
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
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// The packed date limits: 1980-01-01 and 2107-12-31.
constexpr uint16_t DOS_DATE_MIN = (0 << 9) | (1 << 5) | 1;
constexpr uint16_t DOS_DATE_MAX = (127 << 9) | (12 << 5) | 31;

struct host_file {
  std::string name;  // the entry's own name (its case may differ from the name asked)
  int64_t size;      // bytes
  uint16_t date;     // local last-write date, packed (see host_pack_date)
};

// What stands at a name. A symbolic link counts as what it points to, except
// where a function says it does not follow one.
enum class host_kind { regular, folder, fifo, device, socket, symbolic_link, other };

// "a folder", "a FIFO", ...: the kind as a message names it.
const char* host_kind_text(host_kind kind);

// The kind of the entry at name (a dangling link is a symbolic_link), or
// nothing when there is none. Never opens it.
std::optional<host_kind> host_kind_of(const char* name);

// Why a file could not be opened.
struct host_failure {
  enum class reason {
    absent,       // nothing at the name
    not_regular,  // something other than a regular file, never read or written
    host_error,   // the host refused; error is its text
  };
  reason why = reason::absent;
  host_kind kind = host_kind::other;  // for not_regular
  std::string error;                  // for host_error
};

// Opens the regular file at name for reading, in binary mode, following a
// symbolic link. Whatever else stands there (a FIFO, a device, a folder) is
// refused without blocking and without a byte read: the name is opened
// non-blocking and checked on the open handle before anything is read.
// Returns nothing and fills failure when the file cannot be opened.
std::FILE* host_open_regular(const char* name, host_failure& failure);

enum class host_write_status {
  written,      // name now holds exactly the bytes
  not_opened,   // nothing written or changed; failure says why
  not_written,  // opened, but the bytes could not all be written: the file
                // is removed (failure.error says why)
};

// Makes the regular file at name hold exactly bytes, creating it when there is
// none. A symbolic link at name, dangling or not, is never followed: it is
// refused (reason not_regular, kind symbolic_link) and stays as it is, and so
// does what it points to. Anything else that is not a regular file is refused
// likewise, without blocking (a FIFO with no reader) and without being
// truncated.
host_write_status host_write_regular(const char* name, std::string_view bytes,
                                     host_failure& failure);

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
