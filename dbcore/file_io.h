// Exact file transfers: each either moves exactly n bytes or raises.
//
//   read_exact: a failed read raises the host error (no message); fewer bytes
//               than asked (end of file) raise 0x1001.
//   write_exact: a failed write raises the host error; a short write without
//               an error (a full disk) raises error number 28 (ENOSPC).
//   file_seek: a failed seek raises the host error.
#ifndef DBCORE_FILE_IO_H
#define DBCORE_FILE_IO_H

#include <cstdint>

void read_exact(int fd, void* buffer, uint16_t n);
// read_exact at offset, leaving fd's position as it is (plat_read_at).
void read_exact_at(int fd, void* buffer, uint16_t n, int64_t offset);
void write_exact(int fd, const void* buffer, uint16_t n);
void file_seek(int fd, int64_t offset);

// The descriptor and the kind of the last transfer here that raised on this
// thread, so that a message can name its file (fd -1 before the first).
enum class file_op : uint8_t { none = 0, read = 1, write = 2, seek = 3 };
struct file_failure {
  int fd = -1;
  file_op op = file_op::none;
};
file_failure file_last_failure();
// Makes failure this thread's last one: for the thread that reports a
// failure met on another.
void file_note_failure(file_failure failure);

// Reads up to n bytes; returns the count (0 at end of file); raises the host
// error when the read fails.
uint16_t read_some(int fd, void* buffer, uint16_t n);

// Closes a descriptor opened through the platform layer, ignoring errors.
void file_close(int fd);

#endif  // DBCORE_FILE_IO_H
