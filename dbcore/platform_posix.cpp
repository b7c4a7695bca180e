#include "dbcore/platform.h"
#include "dbcore/platform_shared.h"

#include <dirent.h>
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

namespace {

using plat_shared::fail_now;
using plat_shared::open_count;

bool ascii_iequal(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'a' && x <= 'z') x = char(x - 32);
    if (y >= 'a' && y <= 'z') y = char(y - 32);
    if (x != y) return false;
  }
  return *a == *b;
}

// ---- Descriptors opened here: a position of their own and read-ahead.
//
// A descriptor of a regular file opened through this layer keeps its position
// here and transfers with pread/pwrite, so a seek costs no system call (only
// a seek past the end the descriptor has seen is put to the host, which may
// refuse it as lseek would). One opened with plat_open_rw also keeps a buffer
// of the bytes that follow its last sequential read: while reads go forward
// one after the other, each miss fills the buffer with the next
// READ_AHEAD_FIRST bytes, doubling up to READ_AHEAD_MAX, and reads inside it
// are copies; reads out of sequence (index blocks) go to the file directly.
// The buffer only ever holds bytes that were in the file when it was filled
// (a short file stays short), and every write through any descriptor of the
// same file is carried into it. A failing
// fill is retried as the plain read of what was asked, so a failing read
// fails as it would unbuffered. Descriptors the layer could not track (not a
// regular file, no memory for the state) use read, write and lseek as before.

constexpr size_t READ_AHEAD_FIRST = 8 * 1024;
constexpr size_t READ_AHEAD_MAX = 64 * 1024;

struct open_file {
  dev_t dev = 0;
  ino_t ino = 0;
  bool read_ahead = false;  // opened with plat_open_rw
  int64_t pos = 0;
  // The file has at least this many bytes (its size at the open, or the end
  // of a transfer since); a seek no further is one the host would accept.
  int64_t known_size = 0;
  int64_t next_read = 0;  // where the last read ended: a read from here is sequential
  size_t ahead = 0;       // size of the last fill; 0 after a read out of sequence
  std::unique_ptr<uint8_t[]> buf;  // READ_AHEAD_MAX bytes once a sequential read needs it
  int64_t buf_start = 0;
  size_t buf_len = 0;  // bytes of the file held from buf_start
};

std::vector<std::unique_ptr<open_file>> files;  // by descriptor
bool buffers_allowed = true;

open_file* tracked(int fd) {
  return fd >= 0 && size_t(fd) < files.size() ? files[size_t(fd)].get() : nullptr;
}

void untrack(int fd) {
  if (tracked(fd)) files[size_t(fd)].reset();
}

// Starts keeping the state of a newly opened regular file. Without memory for
// it the descriptor uses the host's position, and its writes would not reach
// the buffers of other descriptors of the file: buffering stops for good.
void track(int fd, const struct stat& st, bool read_ahead) {
  std::unique_ptr<open_file> f(new (std::nothrow) open_file);
  try {
    if (f && files.size() <= size_t(fd)) files.resize(size_t(fd) + 1);
  } catch (const std::bad_alloc&) {
    f.reset();
  }
  if (!f) {
    buffers_allowed = false;
    for (auto& g : files)
      if (g) g->buf_len = 0;
    return;
  }
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  f->read_ahead = read_ahead;
  f->known_size = int64_t(st.st_size);
  files[size_t(fd)] = std::move(f);
}

// The host's description of a descriptor's file when it is a regular file.
bool regular_file(int fd, struct stat* st) {
  int saved = errno;
  bool regular = ::fstat(fd, st) == 0 && S_ISREG(st->st_mode);
  errno = saved;
  return regular;
}

// Carries bytes just written at offset into every buffer of the same file.
void note_written(const open_file& writer, int64_t offset, const void* bytes, size_t n) {
  for (auto& f : files) {
    if (!f || !f->buf_len || f->dev != writer.dev || f->ino != writer.ino) continue;
    int64_t from = std::max(offset, f->buf_start);
    int64_t to = std::min(offset + int64_t(n), f->buf_start + int64_t(f->buf_len));
    if (from < to)
      std::memcpy(f->buf.get() + (from - f->buf_start),
                  static_cast<const uint8_t*>(bytes) + (from - offset), size_t(to - from));
  }
}

// Reads up to n bytes at offset, as plat_read does at the position.
long pread_full(int fd, void* buf, size_t n, int64_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, static_cast<char*>(buf) + done, n - done, off_t(offset + int64_t(done)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return done > 0 ? long(done) : -1;
    if (r == 0) break;
    done += size_t(r);
  }
  return long(done);
}

// Moves the position past n bytes just transferred.
void advance(open_file& f, size_t n) {
  f.pos += int64_t(n);
  f.known_size = std::max(f.known_size, f.pos);
}

long read_tracked(int fd, open_file& f, void* out, size_t n) {
  if (n == 0) return 0;
  if (f.buf_len && f.pos >= f.buf_start && uint64_t(f.pos - f.buf_start) + n <= f.buf_len) {
    std::memcpy(out, f.buf.get() + (f.pos - f.buf_start), n);
    advance(f, n);
    f.next_read = f.pos;
    return long(n);
  }
  bool sequential = f.read_ahead && f.pos == f.next_read;
  if (!sequential) f.ahead = 0;
  if (sequential && buffers_allowed && n < READ_AHEAD_MAX) {
    if (!f.buf) f.buf.reset(new (std::nothrow) uint8_t[READ_AHEAD_MAX]);
    if (f.buf) {
      size_t fill = f.ahead ? std::min(f.ahead * 2, READ_AHEAD_MAX) : READ_AHEAD_FIRST;
      fill = std::max(fill, n);
      f.ahead = fill;
      f.buf_len = 0;
      long got = pread_full(fd, f.buf.get(), fill, f.pos);
      if (got >= 0) {
        f.buf_start = f.pos;
        f.buf_len = size_t(got);
        size_t take = std::min(n, size_t(got));
        std::memcpy(out, f.buf.get(), take);
        advance(f, take);
        f.next_read = f.pos;
        return long(take);
      }
    }
  }
  long got = pread_full(fd, out, n, f.pos);
  if (got < 0) return -1;
  advance(f, size_t(got));
  f.next_read = f.pos;
  return got;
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
  if (done > 0) {
    int saved = errno;
    note_written(f, f.pos, in, done);
    errno = saved;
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
    if (ascii_iequal(e->d_name, base.c_str())) {
      if (++matches == 1) found = e->d_name;
    }
  }
  ::closedir(d);
  // Only one entry may answer to the name; with several, none is chosen.
  if (matches != 1) return p;
  return slash == std::string::npos ? found : p.substr(0, slash + 1) + found;
}

int plat_open_rw(const char* path) {
  if (fail_now(plat_call::OPEN)) return -1;
  std::string name = plat_resolve_name(path);
  int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    ++open_count;
    untrack(fd);
    struct stat st;
    if (regular_file(fd, &st)) track(fd, st, true);
  }
  return fd;
}

int plat_open_read(const char* path) {
  if (fail_now(plat_call::OPEN)) return -1;
  std::string name = plat_resolve_name(path);
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ++open_count;
    untrack(fd);
    struct stat st;
    if (regular_file(fd, &st)) track(fd, st, false);
  }
  return fd;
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
    struct stat st;
    if (regular_file(fd, &st)) track(fd, st, false);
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
    struct stat st;
    if (regular_file(fd, &st)) track(fd, st, false);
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
