#include "dbcore/file_io.h"

#include <cerrno>

#include "dbcore/error.h"
#include "dbcore/platform.h"

namespace {
// Each thread's own: a reader on a worker thread never overwrites what the
// build's thread is about to report.
thread_local file_failure last_failure;

void failed(int fd, file_op op) { last_failure = {fd, op}; }
}  // namespace

file_failure file_last_failure() { return last_failure; }

void file_note_failure(file_failure failure) { last_failure = failure; }

void read_exact(int fd, void* buffer, uint16_t n) {
  long got = plat_read(fd, buffer, n);
  if (got < long(n)) failed(fd, file_op::read);
  if (got < 0) raise_os_error_plain();
  if (got < long(n)) raise_code(ERR_EOF);
}

void read_exact_at(int fd, void* buffer, uint16_t n, int64_t offset) {
  long got = plat_read_at(fd, buffer, n, offset);
  if (got < long(n)) failed(fd, file_op::read);
  if (got < 0) raise_os_error_plain();
  if (got < long(n)) raise_code(ERR_EOF);
}

void write_exact(int fd, const void* buffer, uint16_t n) {
  errno = 0;
  long put = plat_write(fd, buffer, n);
  if (put < long(n)) failed(fd, file_op::write);
  if (put < 0) raise_os_error_plain();
  if (put < long(n)) {
    // A write cut short by a failure keeps its reason (a file past the size
    // limit: EFBIG); one cut short without a reason met a full disk.
    if (errno == 0) errno = ENOSPC;
    raise_os_error_plain();
  }
}

void file_seek(int fd, int64_t offset) {
  if (plat_seek(fd, offset) != 0) {
    failed(fd, file_op::seek);
    raise_os_error_plain();
  }
}

uint16_t read_some(int fd, void* buffer, uint16_t n) {
  long got = plat_read(fd, buffer, n);
  if (got < 0) {
    failed(fd, file_op::read);
    raise_os_error_plain();
  }
  return uint16_t(got);
}

void file_close(int fd) { plat_close(fd); }
