#include "dbcore/platform.h"
#include "dbcore/platform_shared.h"

#include <dirent.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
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

// Reads up to n bytes at offset; returns the bytes read (fewer at the end of
// the file) or -1 when the first transfer fails.
long read_at(int fd, void* out, size_t n, int64_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, static_cast<char*>(out) + done, n - done, off_t(offset + int64_t(done)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      if (done == 0) return -1;
      break;
    }
    if (r == 0) break;
    done += size_t(r);
  }
  return long(done);
}

long read_tracked(int fd, open_file& f, void* out, size_t n) {
  long done = read_at(fd, out, n, f.pos);
  if (done > 0) advance(f, size_t(done));
  return done;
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

// While one lives, the signals that end a run (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT) wait on this thread: a named temporary and its entry in the list
// of names come and go as one step.
class signals_held {
 public:
  signals_held() {
    sigset_t held;
    sigemptyset(&held);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, s);
    pthread_sigmask(SIG_BLOCK, &held, &saved_);
  }
  ~signals_held() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  signals_held(const signals_held&) = delete;
  signals_held& operator=(const signals_held&) = delete;

 private:
  sigset_t saved_;
};

// The names of the process's named temporaries, each a block of its own or
// null. A signal handler reads them as they are: an entry is set only once
// its name is complete, and cleared before its name is freed.
char* volatile temp_names[PLAT_TEMP_MAX];

// Lists name; returns its entry, or -1 (errno set) when the list is full or
// there is no memory. REQUIRES: signals held.
int list_temp(const std::string& name) {
  for (int i = 0; i < PLAT_TEMP_MAX; ++i) {
    if (temp_names[i]) continue;
    char* copy = static_cast<char*>(std::malloc(name.size() + 1));
    if (!copy) {
      errno = ENOMEM;
      return -1;
    }
    std::memcpy(copy, name.c_str(), name.size() + 1);
    temp_names[i] = copy;
    return i;
  }
  errno = EMFILE;
  return -1;
}

// REQUIRES: signals held.
void unlist_temp(plat_temp& temp) {
  if (temp.slot < 0) return;
  char* name = temp_names[temp.slot];
  temp_names[temp.slot] = nullptr;
  std::free(name);
  temp.slot = -1;
}

// Temporary names are numbered in the process.
unsigned long temp_serial = 0;

std::string temp_name_in(const std::string& folder) {
  return folder + "/mkindex-" + std::to_string(long(::getpid())) + "-" +
         std::to_string(++temp_serial) + ".tmp";
}

// A descriptor opened here: counted, and its position kept.
int opened(int fd) {
  if (fd >= 0) {
    ++open_count;
    untrack(fd);
    track_if_regular(fd);
  }
  return fd;
}

// An unnamed file in the folder, or -1 where the host or the folder's file
// system has none.
int open_unnamed([[maybe_unused]] const char* folder) {
#if DB_HAVE_O_TMPFILE
  const char* refused = plat_test_hooks.refuse_unnamed_in;
  if (!refused || (std::strcmp(refused, "*") != 0 && std::strcmp(refused, folder) != 0))
    return ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
  errno = EOPNOTSUPP;
  return -1;
}

plat_kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return plat_kind::REGULAR;
  if (S_ISDIR(mode)) return plat_kind::FOLDER;
  if (S_ISLNK(mode)) return plat_kind::LINK;
  if (S_ISFIFO(mode)) return plat_kind::FIFO;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return plat_kind::DEVICE;
  return plat_kind::OTHER;
}

void info_of(const struct stat& st, plat_file_info& info) {
  info.kind = kind_of(st.st_mode);
  info.id = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
  info.mode = unsigned(st.st_mode & 07777);
  info.size = int64_t(st.st_size);
  info.modified = int64_t(st.st_mtim.tv_sec) * 1000000000 + int64_t(st.st_mtim.tv_nsec);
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
  return opened(::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
}

int plat_create_unnamed(const char* folder) {
  if (fail_now(plat_call::CREATE)) return -1;
  // The index's own folder first, unnamed and then named, so that the keys
  // stay on the disk that will hold the index; the system's temporary
  // folder only when that folder can hold neither.
  int fd = -1;
  for (const char* dir : {folder, P_tmpdir}) {
    fd = open_unnamed(dir);
    if (fd >= 0) break;
    std::string name = std::string(dir) + "/mkindex-XXXXXX";
    signals_held held;
    fd = ::mkstemp(name.data());
    if (fd < 0) continue;
    if (plat_test_hooks.named_temporary) plat_test_hooks.named_temporary(name.c_str());
    ::unlink(name.c_str());
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    break;
  }
  return opened(fd);
}

int plat_open_read_here(const char* path) {
  if (fail_now(plat_call::OPEN)) return -1;
  return opened(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

int plat_dup(int fd) {
  if (fail_now(plat_call::OPEN)) return -1;
  return opened(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

int plat_stat_name(const char* path, plat_file_info& info) {
  struct stat st;
  info = plat_file_info{};
  if (::lstat(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
  info_of(st, info);
  return 0;
}

int plat_stat_fd(int fd, plat_file_info& info) {
  struct stat st;
  info = plat_file_info{};
  if (::fstat(fd, &st) != 0) return -1;
  info_of(st, info);
  return 0;
}

unsigned plat_new_file_mode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return unsigned(0666 & ~mask);
}

int plat_set_mode(int fd, unsigned mode) {
  if (fail_now(plat_call::WRITE)) {
    if (errno == 0) errno = ENOSPC;
    return -1;
  }
  return ::fchmod(fd, mode_t(mode));
}

int plat_sync(int fd) {
  if (fail_now(plat_call::WRITE)) {
    if (errno == 0) errno = ENOSPC;
    return -1;
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

int plat_sync_folder(const char* folder) {
  if (fail_now(plat_call::WRITE)) {
    if (errno == 0) errno = ENOSPC;
    return -1;
  }
  int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = 0;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // A file system that cannot flush a folder has nothing more to flush.
    if (errno != EINVAL && errno != EROFS) result = -1;
    break;
  }
  int saved = errno;
  ::close(fd);
  errno = saved;
  return result;
}

int plat_temp_create(const char* folder, plat_temp& temp) {
  temp = plat_temp{};
  if (fail_now(plat_call::CREATE)) return -1;
  try {
    temp.folder = folder;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  int fd = open_unnamed(folder);
  if (fd >= 0) {
    temp.fd = opened(fd);
    return 0;
  }
  signals_held held;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name;
    try {
      name = temp_name_in(folder);
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      return -1;
    }
    int named = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (named < 0 && errno == EEXIST) continue;  // left by another process
    if (named < 0) return -1;
    int slot = list_temp(name);
    if (slot < 0) {
      int saved = errno;
      ::unlink(name.c_str());
      ::close(named);
      errno = saved;
      return -1;
    }
    temp.fd = opened(named);
    temp.name = std::move(name);
    temp.slot = slot;
    return 0;
  }
  return -1;
}

int plat_temp_link(plat_temp& temp) {
  if (fail_now(plat_call::CREATE)) return -1;
  if (!temp.name.empty()) return 0;
#if DB_HAVE_O_TMPFILE
  signals_held held;
  std::string self, name;
  try {
    self = "/proc/self/fd/" + std::to_string(temp.fd);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    try {
      name = temp_name_in(temp.folder);
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      return -1;
    }
    int slot = list_temp(name);
    if (slot < 0) return -1;
    // Listed first: from the moment the name exists a handler removes it.
    temp.slot = slot;
    int linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
    // Without /proc, the descriptor itself (a privilege on Linux).
    if (linked != 0 && errno == ENOENT)
      linked = ::linkat(temp.fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
    if (linked == 0) {
      temp.name = std::move(name);
      return 0;
    }
    int saved = errno;
    unlist_temp(temp);
    errno = saved;
    if (saved != EEXIST) return -1;
  }
  return -1;
#else
  errno = EINVAL;  // a temporary of this build always has a name
  return -1;
#endif
}

int plat_temp_replace(plat_temp& temp, const char* target) {
  if (fail_now(plat_call::CREATE)) return -1;
  if (temp.name.empty()) {
    errno = EINVAL;
    return -1;
  }
  signals_held held;
  if (::rename(temp.name.c_str(), target) != 0) return -1;
  unlist_temp(temp);
  temp.name.clear();
  return 0;
}

void plat_temp_discard(plat_temp& temp) {
  int saved = errno;
  if (temp.fd >= 0) plat_close(temp.fd);
  temp.fd = -1;
  if (!temp.name.empty()) {
    signals_held held;
    ::unlink(temp.name.c_str());
    unlist_temp(temp);
    temp.name.clear();
  }
  errno = saved;
}

void plat_remove_temporaries() {
  for (int i = 0; i < PLAT_TEMP_MAX; ++i)
    if (char* name = temp_names[i]) ::unlink(name);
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

long plat_read_at(int fd, void* buf, size_t n, int64_t offset) {
  if (fail_now(plat_call::READ)) return -1;
  return read_at(fd, buf, n, offset);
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

unsigned plat_cpu_count() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return unsigned(n);
  }
#endif
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? unsigned(n) : 1u;
}

void plat_release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}
