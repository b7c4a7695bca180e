// The platform layer: the file, date and environment services the library
// expects of the operating system, over POSIX (platform_posix.cpp) or Win32
// (platform_win.cpp), chosen at build time; platform_common.cpp holds what
// they share.
//
// Failures return -1 with the host's errno set; callers raise (file_io.h).
// Names are looked up as MS-DOS does, ignoring case: the exact name when it
// exists, otherwise the one entry of its folder whose name matches ignoring
// ASCII case. A created file gets exactly the name given.
//
// Transfers: each descriptor of a regular file keeps its own position, so a
// seek is no system call. Nothing is buffered here: a read returns what the
// file holds there and then (the table's record reader keeps its own
// read-ahead, table/dbf.h).
//
// Test support: plat_fail_after(kind, n) lets the next n calls of that kind
// succeed and makes every one after them fail with the given errno, until
// the countdown is turned off; in one-shot mode only the one after them
// fails. Calls are counted as made to this layer, whether or not they reach
// the host.
#ifndef DBCORE_PLATFORM_H
#define DBCORE_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "dbcore/fault_mode.h"

// Opening an existing file (both calls below) refuses a name that is not a
// regular file, without waiting on it (a FIFO without a writer, a device):
// errno is then EISDIR for a folder, else one of the library's codes
// ERR_IS_FIFO, ERR_IS_DEVICE or ERR_NOT_A_FILE (dbcore/error_codes.h), whose
// texts say what the name is; raise_os_error carries them as it carries host
// numbers.
//
// Open for reading and writing, binary. Returns a descriptor or -1.
int plat_open_rw(const char* path);
// Open an existing file for reading only (found ignoring case as above), for
// a reader that must never change a file. Returns a descriptor or -1.
int plat_open_read(const char* path);
// The size in bytes of the open regular file, or -1 (EISDIR for a folder,
// EINVAL for anything else that is no regular file).
int64_t plat_file_size(int fd);
// Create a new file for reading and writing, permission 0666 less umask.
// Exclusive: fails with EEXIST when anything is at the name, a dangling
// symbolic link included, so a file is never taken over from another run.
int plat_create(const char* path);
// An unnamed file for reading and writing in the folder (on that disk), or
// else in the system's temporary folder: it disappears when closed. Returns a
// descriptor or -1. Counted as a CREATE call.
int plat_create_unnamed(const char* folder);
// Returns the bytes read (0 at end of file) or -1.
long plat_read(int fd, void* buf, size_t n);
// Returns the bytes written or -1.
long plat_write(int fd, const void* buf, size_t n);
// Absolute seek. Returns 0 or -1.
int plat_seek(int fd, int64_t offset);
int plat_close(int fd);
// True when a file or folder of that name exists (ignoring case as above).
bool plat_exists(const char* path);
// The name to use for an existing file: the exact name when it exists,
// otherwise the one case-insensitive match in its folder, otherwise the name
// unchanged.
std::string plat_resolve_name(const char* path);
// The current directory of the process ("/" for the root).
std::string plat_cwd();

struct local_date {
  int year;   // e.g. 2026
  int month;  // 1 to 12
  int day;    // 1 to 31
};
struct local_time {
  int hour, minute, second;
};
local_date plat_today();
local_time plat_now();

// Sets up a program's arguments and standard streams: on Windows the
// arguments become UTF-8 (from the wide command line: the C library's argv is
// in the ANSI code page, which holds only some names) and standard output and
// error are put in binary mode, so a line ends in "\n" alone as on POSIX. On
// POSIX nothing changes. The strings live to the end of the program.
void plat_program_setup(int& argc, char**& argv);

// Environment variable, or null.
const char* plat_getenv(const char* name);

// The text of a host error number, worded as the POSIX C library words it
// (strerror there), so that an error reads the same on every host.
const char* plat_error_text(int err);

// Gives the memory that the C library's heap holds free back to the host,
// where the library can: after one large buffer is released and before the
// next is taken, so that the two never count together against a memory
// bound. Nothing where the library has no such call.
void plat_release_free_memory();

// Descriptors this layer has opened and not yet closed.
int plat_open_count();

enum class plat_call { OPEN = 0, READ = 1, WRITE = 2, SEEK = 3, CREATE = 4 };
constexpr int PLAT_CALL_KINDS = 5;
// Test-only countdown of one kind of call: the next n succeed, then every one
// after them fails (persistent) or only the first of them (one_shot); n < 0
// turns it off. Each call starts that kind afresh: nothing has fired yet. A
// WRITE countdown with err 0 makes the failing write short (no error, fewer
// bytes: a full disk).
void plat_fail_after(plat_call kind, long n, int err, fault_mode mode = fault_mode::persistent);
// True when the countdown armed for that kind has failed a call.
bool plat_fault_fired(plat_call kind);
// Turns every countdown off and forgets what fired.
void plat_fail_reset();

#endif  // DBCORE_PLATFORM_H
