/*
 * Provides file, clock and environment services over POSIX calls. Opening, creating, reading,
 * writing and seeking first consult a failure countdown for their kind, so a test can make them
 * fail without reaching the host. Opening and existence checks go through a lookup that ignores
 * ASCII case, while creation uses the name as given. Opens, creates and closes share one counter
 * of live descriptors.
 */
#include "dbcore/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

int open_count = 0;

struct countdown {
  long remaining = -1;  // -1: off
  int err = 0;
};
countdown countdowns[PLAT_CALL_KINDS];

// True when this call of the kind must fail; sets errno for it.
bool fail_now(plat_call kind) {
  // With remaining at 2, two calls pass (2 to 1 to 0) and the third fails; the count then stays at
  // 0, so later calls fail too until the kind is rearmed or reset.
  countdown& c = countdowns[int(kind)];
  if (c.remaining < 0) return false;
  if (c.remaining > 0) {
    --c.remaining;
    return false;
  }
  errno = c.err;
  return true;
}

bool ascii_iequal(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'a' && x <= 'z') x = char(x - 32);
    if (y >= 'a' && y <= 'z') y = char(y - 32);
    if (x != y) return false;
  }
  // The loop stops at the end of the shorter string, so this is true only when both have ended:
  // "ab" and "abc" differ.
  return *a == *b;
}

}  // namespace

std::string plat_resolve_name(const char* path) {
  struct stat st;
  // lstat doesn't follow links, so a dangling symbolic link still counts as an exact match.
  if (::lstat(path, &st) == 0) return path;
  std::string p(path);
  size_t slash = p.rfind('/');
  // A slash at index 0 is kept, so "/x" searches "/" rather than an empty name; "a/x" searches
  // "a".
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
  if (fd >= 0) ++open_count;
  return fd;
}

int plat_create(const char* path) {
  if (fail_now(plat_call::CREATE)) return -1;
  int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0) ++open_count;
  return fd;
}

long plat_read(int fd, void* buf, size_t n) {
  if (fail_now(plat_call::READ)) return -1;
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, static_cast<char*>(buf) + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    // An error after some bytes have arrived is reported as a short count; -1 means nothing was
    // transferred.
    if (r < 0) return done > 0 ? long(done) : -1;
    if (r == 0) break;
    done += size_t(r);
  }
  return long(done);
}

long plat_write(int fd, const void* buf, size_t n) {
  if (fail_now(plat_call::WRITE)) {
    // Nothing reaches the file in this case, whatever count is returned.
    if (errno == 0) return n > 0 ? long(n - 1) : 0;  // a full disk: short, no error
    return -1;
  }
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
  return ::lseek(fd, off_t(offset), SEEK_SET) < 0 ? -1 : 0;
}

int plat_close(int fd) {
  // The -1 of a failed open may be passed here; it was never counted, so the count is left alone.
  if (fd < 0) return 0;
  --open_count;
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
    // ERANGE means the buffer is too small, so it doubles (256, 512, 1024) and the call is
    // repeated; another error gives ".".
    if (errno != ERANGE) return ".";
    buf.resize(buf.size() * 2);
  }
}

local_date plat_today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

local_time plat_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return {tm.tm_hour, tm.tm_min, tm.tm_sec};
}

const char* plat_getenv(const char* name) { return std::getenv(name); }

int plat_open_count() { return open_count; }

void plat_fail_after(plat_call kind, long n, int err) {
  countdowns[int(kind)].remaining = n < 0 ? -1 : n;
  countdowns[int(kind)].err = err;
}

void plat_fail_reset() {
  for (auto& c : countdowns) c = countdown{};
}
