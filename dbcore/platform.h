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
// else in the system's temporary folder: it disappears when closed. Where
// the host or the folder's file system has no unnamed files, a named one in
// the folder, removed at once (the interrupt signals are held from its
// create to its removal, so a signal never leaves it), before the system's
// temporary folder is tried. Returns a descriptor or -1. Counted as a CREATE
// call.
int plat_create_unnamed(const char* folder);
// Open an existing file for reading only, by the name itself: a symbolic
// link at the name is not followed (ELOOP), and the open never waits (a FIFO
// with no writer opens at once). The caller checks what it opened
// (plat_stat_fd) before reading. Returns a descriptor or -1. Counted as an
// OPEN call.
int plat_open_read_here(const char* path);
// A second descriptor of the open file fd, with a position of its own (at
// 0); the file lives while either is open. Returns it or -1. Counted as an
// OPEN call.
int plat_dup(int fd);
// Returns the bytes read (0 at end of file) or -1.
long plat_read(int fd, void* buf, size_t n);
// Reads up to n bytes at offset without using or moving fd's position, so
// that threads read one file side by side. Returns the bytes read (0 at or
// past the end of file) or -1. Counted as a READ call.
long plat_read_at(int fd, void* buf, size_t n, int64_t offset);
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

// ---- What is at a name, and which file an open descriptor is.

enum class plat_kind { NONE = 0, REGULAR = 1, FOLDER = 2, LINK = 3, FIFO = 4, DEVICE = 5, OTHER = 6 };
// A file's identity on its host: device and inode on POSIX, the volume's
// serial number and the file index on Windows. Two names or descriptors
// with the same identity are one file.
struct plat_file_id {
  uint64_t device = 0;
  uint64_t file = 0;
  bool operator==(const plat_file_id&) const = default;
};
struct plat_file_info {
  plat_kind kind = plat_kind::NONE;
  plat_file_id id;
  unsigned mode = 0;  // permission bits (07777 on POSIX; 0444 or 0666 on Windows)
  int64_t size = 0;
  int64_t modified = 0;  // the last write, in the host's finest unit
  // The same file, as it was: an identity alone may be that of a file made
  // at once after the first one was removed.
  bool same_as(const plat_file_info& other) const {
    return kind == other.kind && id == other.id && size == other.size &&
           modified == other.modified;
  }
};
// What is at the name itself, exactly as spelt (no lookup ignoring case; a
// symbolic link is not followed and is kind LINK). Nothing there is kind
// NONE and returns 0; -1 (errno set) when the host cannot say.
int plat_stat_name(const char* path, plat_file_info& info);
// The same of an open descriptor. Returns 0 or -1.
int plat_stat_fd(int fd, plat_file_info& info);
// The permission bits a file created now gets (0666 less the umask).
unsigned plat_new_file_mode();
// Sets the permission bits of the open file (on Windows only the read-only
// attribute, from the owner's write bit). Returns 0 or -1. Counted as a
// WRITE call.
int plat_set_mode(int fd, unsigned mode);
// Flushes what was written to the file down to the disk (fsync). Returns 0
// or -1. Counted as a WRITE call (errno 0 from its countdown reads as a full
// disk, ENOSPC).
int plat_sync(int fd);
// Flushes the folder's entries (a rename in it) to the disk. Returns 0 or -1;
// a folder whose file system cannot be flushed so counts as flushed.
// Nothing on Windows, whose replacing rename writes through. Counted as a
// WRITE call.
int plat_sync_folder(const char* folder);

// ---- Replacing a file in one step.
//
// A new file is built in a temporary of the folder that holds the name it is
// for, flushed, then put at that name in one rename: the name holds the old
// file or the complete new one, never anything between. The temporary is
// unnamed where the host allows it (O_TMPFILE): nothing in the folder shows
// it until plat_temp_link gives it a name just before its rename, so a
// process killed at any other moment leaves nothing. Elsewhere (the portable
// build, a file system without unnamed files, Windows) it is created
// exclusively under a name of that folder. Every such name of the process
// is listed in memory of this layer until it is renamed or removed, so that
// an interrupt handler can remove them all (plat_remove_temporaries). Names
// are "mkindex-<process id>-<n>.tmp", so that one left by a process killed
// with SIGKILL is recognisably ours. At most PLAT_TEMP_MAX exist at once.
constexpr int PLAT_TEMP_MAX = 32;
struct plat_temp {
  int fd = -1;
  std::string folder;
  std::string name;  // its name in the folder; empty while it has none
  int slot = -1;     // its entry in the list of names (internal)
};
// Creates a temporary for reading and writing in folder (with permission
// 0600 until plat_set_mode). Returns 0, or -1 with nothing created. Counted
// as a CREATE call.
int plat_temp_create(const char* folder, plat_temp& temp);
// Gives an unnamed temporary a name in its folder (nothing for one that has
// a name). Returns 0 or -1. Counted as a CREATE call.
int plat_temp_link(plat_temp& temp);
// Puts the named temporary at target in one step, replacing what is there
// (rename; on Windows MoveFileExW with MOVEFILE_REPLACE_EXISTING and
// MOVEFILE_WRITE_THROUGH, after its descriptor is closed). On success the
// temporary has no name any more. Returns 0 or -1. Counted as a CREATE
// call.
int plat_temp_replace(plat_temp& temp, const char* target);
// Closes the temporary's descriptor and removes its name, if it still has
// them. Never fails.
void plat_temp_discard(plat_temp& temp);
// Removes every named temporary of the process. Safe in a signal handler
// (only unlink, or DeleteFileW on Windows, which removes the name of a file
// still open here).
void plat_remove_temporaries();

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

// The processors this process may run on (its affinity), at least 1.
unsigned plat_cpu_count();

// Descriptors this layer has opened and not yet closed.
int plat_open_count();

enum class plat_call { OPEN = 0, READ = 1, WRITE = 2, SEEK = 3, CREATE = 4 };
constexpr int PLAT_CALL_KINDS = 5;
// Test-only countdown of one kind of call: the next n succeed, then every one
// after them fails (persistent) or only the first of them (one_shot); n < 0
// turns it off. Calls on several threads count down one countdown. Each call starts that kind afresh: nothing has fired yet. A
// WRITE countdown with err 0 makes the failing write short (no error, fewer
// bytes: a full disk).
void plat_fail_after(plat_call kind, long n, int err, fault_mode mode = fault_mode::persistent);
// True when the countdown armed for that kind has failed a call.
bool plat_fault_fired(plat_call kind);
// Turns every countdown off and forgets what fired.
void plat_fail_reset();

// Test-only hooks into the layer's own steps (POSIX; Windows has neither).
struct plat_test_hook_set {
  // Called with the name of each named temporary of plat_create_unnamed
  // between its create and its removal.
  void (*named_temporary)(const char* name) = nullptr;
  // Unnamed files (O_TMPFILE) are refused in the folder of this name (or
  // everywhere, for "*"), as a file system without them refuses them.
  const char* refuse_unnamed_in = nullptr;
};
extern plat_test_hook_set plat_test_hooks;

#endif  // DBCORE_PLATFORM_H
