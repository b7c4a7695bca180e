// instcheck's host layer over POSIX: the folder is read and compared
// ignoring ASCII case, since the host's names are case-sensitive; files are
// opened non-blocking and checked on the open descriptor, so what is checked
// is what is read or written.
#include "verify/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equal_ignoring_case(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    if (ascii_lower(*a) != ascii_lower(*b)) return false;
  }
  return *a == *b;
}

// Closes the folder stream on every path out.
struct dir_closer {
  DIR* dir;
  ~dir_closer() {
    if (dir) closedir(dir);
  }
};

host_kind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return host_kind::regular;
  if (S_ISDIR(mode)) return host_kind::folder;
  if (S_ISFIFO(mode)) return host_kind::fifo;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return host_kind::device;
  if (S_ISSOCK(mode)) return host_kind::socket;
  if (S_ISLNK(mode)) return host_kind::symbolic_link;
  return host_kind::other;
}

void fail_not_regular(host_failure& failure, host_kind kind) {
  failure.why = host_failure::reason::not_regular;
  failure.kind = kind;
}

// Says why opening name failed with error: what stands at the name when it is
// no regular file (follow: as the open saw it, through a link), else the
// host's text (a dangling link that was followed: "No such file").
void fail_open(host_failure& failure, const char* name, int error, bool follow) {
  struct stat st;
  bool found = (follow ? stat(name, &st) : lstat(name, &st)) == 0;
  if (found && !S_ISREG(st.st_mode)) {
    fail_not_regular(failure, kind_of_mode(st.st_mode));
  } else if (!found && error == ENOENT && lstat(name, &st) != 0) {
    failure.why = host_failure::reason::absent;
  } else {
    failure.why = host_failure::reason::host_error;
    failure.error = std::strerror(error);
  }
}

// Refuses an open descriptor that is no regular file (closing it). True when
// it is one.
bool keep_if_regular(int fd, host_failure& failure) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    failure.why = host_failure::reason::host_error;
    failure.error = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    fail_not_regular(failure, kind_of_mode(st.st_mode));
  } else {
    return true;
  }
  close(fd);
  return false;
}

bool write_all(int fd, std::string_view bytes, std::string& error) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n > 0) {
      p += n;
      left -= size_t(n);
    } else if (n == 0 || errno != EINTR) {
      error = n == 0 ? "nothing written" : std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<host_kind> host_kind_of(const char* name) {
  struct stat st;
  if (stat(name, &st) == 0) return kind_of_mode(st.st_mode);
  if (lstat(name, &st) == 0) return kind_of_mode(st.st_mode);
  return std::nullopt;
}

std::FILE* host_open_regular(const char* name, host_failure& failure) {
  // Non-blocking, so that a FIFO without a writer opens at once and is then
  // refused; O_NOCTTY, so that a terminal never becomes the controlling one.
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    fail_open(failure, name, errno, true);
    return nullptr;
  }
  if (!keep_if_regular(fd, failure)) return nullptr;
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* f = fdopen(fd, "rb");
  if (!f) {
    failure.why = host_failure::reason::host_error;
    failure.error = std::strerror(errno);
    close(fd);
  }
  return f;
}

host_write_status host_write_regular(const char* name, std::string_view bytes,
                                     host_failure& failure) {
  // O_NOFOLLOW refuses a link at the name, dangling or not, so nothing is
  // created or truncated through it; O_NONBLOCK makes a FIFO without a reader
  // fail at once rather than wait for one. The file is truncated only once
  // the open descriptor shows a regular file, so a FIFO or device is never
  // touched.
  int fd = open(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    fail_open(failure, name, errno, false);
    return host_write_status::not_opened;
  }
  if (!keep_if_regular(fd, failure)) return host_write_status::not_opened;
  bool ok = ftruncate(fd, 0) == 0;
  if (!ok) failure.error = std::strerror(errno);
  ok = ok && write_all(fd, bytes, failure.error);
  if (close(fd) != 0 && ok) {
    ok = false;
    failure.error = std::strerror(errno);
  }
  if (ok) return host_write_status::written;
  failure.why = host_failure::reason::host_error;
  unlink(name);
  return host_write_status::not_written;
}

std::optional<std::string> host_find_entry(const char* name) {
  struct stat st;
  // lstat, so that a dangling link of exactly that name still counts as the
  // entry (and then as missing, since it is no regular file).
  if (lstat(name, &st) == 0) return std::string(name);
  dir_closer folder{opendir(".")};
  if (!folder.dir) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* e = readdir(folder.dir)) {
    if (!equal_ignoring_case(e->d_name, name)) continue;
    if (found) return std::nullopt;  // ambiguous
    found = e->d_name;
  }
  return found;
}

std::optional<host_file> host_find_file(const char* name) {
  std::optional<std::string> entry = host_find_entry(name);
  if (!entry) return std::nullopt;
  struct stat st;
  if (stat(entry->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return host_file{*entry, int64_t(st.st_size), host_dos_date(st.st_mtime)};
}
