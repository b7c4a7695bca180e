#include "dbcore/platform.h"
#include "dbcore/platform_shared.h"

#include <dirent.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "dbcore/ascii.h"
#include "dbcore/error.h"

namespace {

using plat_shared::fail_now;
using plat_shared::open_count;

// ---- Descriptors opened here: a position of their own.
//
// A descriptor of a regular file opened through this layer keeps its position
// here and transfers with pread/pwrite, so a seek costs no system call (only
// a seek past the end the descriptor has seen is put to the host, which may
// refuse it as lseek would). Descriptors the layer could not track (not a
// regular file, no memory for the state) use read, write and lseek.

struct open_file {
  int64_t pos = 0;
  // The file has at least this many bytes (its size at the open, or the end
  // of a transfer since); a seek no further is one the host would accept.
  int64_t known_size = 0;
};

std::vector<std::unique_ptr<open_file>> files;  // by descriptor

open_file* tracked(int fd) {
  return fd >= 0 && size_t(fd) < files.size() ? files[size_t(fd)].get() : nullptr;
}

void untrack(int fd) {
  if (tracked(fd)) files[size_t(fd)].reset();
}

// Starts keeping the position of a newly opened regular file; without memory
// for it the descriptor uses the host's position.
void track(int fd, const struct stat& st) {
  std::unique_ptr<open_file> f(new (std::nothrow) open_file);
  try {
    if (f && files.size() <= size_t(fd)) files.resize(size_t(fd) + 1);
  } catch (const std::bad_alloc&) {
    return;
  }
  if (!f) return;
  f->known_size = int64_t(st.st_size);
  files[size_t(fd)] = std::move(f);
}

// Starts tracking fd when it is a regular file.
void track_if_regular(int fd) {
  int saved = errno;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) track(fd, st);
  errno = saved;
}

// Moves the position past n bytes just transferred.
void advance(open_file& f, size_t n) {
  f.pos += int64_t(n);
  f.known_size = std::max(f.known_size, f.pos);
}

long read_tracked(int fd, open_file& f, void* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, static_cast<char*>(out) + done, n - done, off_t(f.pos + int64_t(done)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      if (done == 0) return -1;
      break;
    }
    if (r == 0) break;
    done += size_t(r);
  }
  advance(f, done);
  return long(done);
}

long write_tracked(int fd, open_file& f, const void* in, size_t n) {
  size_t done = 0;
  bool failed = false;
  while (done < n) {
    ssize_t w = ::pwrite(fd, static_cast<const char*>(in) + done, n - done,
                         off_t(f.pos + int64_t(done)));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      failed = true;
      break;
    }
    if (w == 0) break;
    done += size_t(w);
  }
  advance(f, done);
  if (failed && done == 0) return -1;
  return long(done);
}

}  // namespace

std::string plat_resolve_name(const char* path) {
  struct stat st;
  if (::lstat(path, &st) == 0) return path;
  std::string p(path);
  size_t slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : p.substr(0, slash == 0 ? 1 : slash);
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  if (base.empty()) return p;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return p;
  std::string found;
  int matches = 0;
  while (dirent* e = ::readdir(d)) {
    if (ascii::iequal(e->d_name, base.c_str())) {
      if (++matches == 1) found = e->d_name;
    }
  }
  ::closedir(d);
  // Only one entry may answer to the name; with several, none is chosen.
  if (matches != 1) return p;
  return slash == std::string::npos ? found : p.substr(0, slash + 1) + found;
}

namespace {

// Opens an existing regular file. The open does not wait (a FIFO without a
// writer would hold it for ever) and takes no terminal; what is not a
// regular file is closed again and refused, with errno saying what it is.
int open_regular(const char* path, int access) {
  std::string name = plat_resolve_name(path);
  int fd = ::open(name.c_str(), access | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = S_ISDIR(st.st_mode)                            ? EISDIR
            : S_ISFIFO(st.st_mode)                         ? ERR_IS_FIFO
            : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? ERR_IS_DEVICE
                                                           : ERR_NOT_A_FILE;
    return -1;
  }
  // Transfers on a regular file wait as they always do.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  ++open_count;
  untrack(fd);
  track(fd, st);
  return fd;
}

}  // namespace

int plat_open_rw(const char* path) {
  if (fail_now(plat_call::OPEN)) return -1;
  return open_regular(path, O_RDWR);
}

int plat_open_read(const char* path) {
  if (fail_now(plat_call::OPEN)) return -1;
  return open_regular(path, O_RDONLY);
}

int64_t plat_file_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  if (S_ISREG(st.st_mode)) return int64_t(st.st_size);
  errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  return -1;
}

int plat_create(const char* path) {
  if (fail_now(plat_call::CREATE)) return -1;
  int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ++open_count;
    untrack(fd);
    track_if_regular(fd);
  }
  return fd;
}

int plat_create_unnamed(const char* folder) {
  if (fail_now(plat_call::CREATE)) return -1;
#if DB_HAVE_O_TMPFILE
  int fd = ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) fd = ::open(P_tmpdir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#else
  int fd = -1;
#endif
  // A host or file system without unnamed files: a named one, removed at once.
  for (const char* dir : {folder, P_tmpdir}) {
    if (fd >= 0) break;
    std::string name = std::string(dir) + "/mkindex-XXXXXX";
    fd = ::mkstemp(name.data());
    if (fd < 0) continue;
    ::unlink(name.c_str());
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (fd >= 0) {
    ++open_count;
    untrack(fd);
    track_if_regular(fd);
  }
  return fd;
}

long plat_read(int fd, void* buf, size_t n) {
  if (fail_now(plat_call::READ)) return -1;
  if (open_file* f = tracked(fd)) return read_tracked(fd, *f, buf, n);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, static_cast<char*>(buf) + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return done > 0 ? long(done) : -1;
    if (r == 0) break;
    done += size_t(r);
  }
  return long(done);
}

long plat_write(int fd, const void* buf, size_t n) {
  if (fail_now(plat_call::WRITE)) {
    if (errno == 0) return n > 0 ? long(n - 1) : 0;  // a full disk: short, no error
    return -1;
  }
  if (open_file* f = tracked(fd)) return write_tracked(fd, *f, buf, n);
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, static_cast<const char*>(buf) + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return done > 0 ? long(done) : -1;
    if (w == 0) break;
    done += size_t(w);
  }
  return long(done);
}

int plat_seek(int fd, int64_t offset) {
  if (fail_now(plat_call::SEEK)) return -1;
  if (open_file* f = tracked(fd)) {
    if (offset < 0) {
      errno = EINVAL;
      return -1;
    }
    // Past the end the host may refuse the offset (beyond the largest file
    // its file system holds): ask it, so that the refusal comes from the seek.
    if (offset > f->known_size && ::lseek(fd, off_t(offset), SEEK_SET) < 0) return -1;
    f->pos = offset;
    return 0;
  }
  return ::lseek(fd, off_t(offset), SEEK_SET) < 0 ? -1 : 0;
}

int plat_close(int fd) {
  if (fd < 0) return 0;
  --open_count;
  untrack(fd);
  return ::close(fd);
}

bool plat_exists(const char* path) {
  struct stat st;
  std::string name = plat_resolve_name(path);
  return ::stat(name.c_str(), &st) == 0;
}

std::string plat_cwd() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.c_str());
    if (errno != ERANGE) return ".";
    buf.resize(buf.size() * 2);
  }
}

const char* plat_error_text(int err) { return std::strerror(err); }

void plat_program_setup(int&, char**&) {}

void plat_release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}
