#include "indexer/progress.h"

#ifdef _WIN32
#include <io.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstring>

namespace {

// The longest write that a pipe takes whole or not at all: a count written
// in pieces of at most this length is never cut inside a number.
#if defined(PIPE_BUF)
constexpr size_t COUNT_CHUNK = PIPE_BUF;
#else
constexpr size_t COUNT_CHUNK = 512;
#endif
constexpr size_t NUMBER_MAX = 11;  // "4294967295 "

// What the interrupt handler reads. The numbers of the running count not
// written yet: the length is set after the bytes, so a signal in between
// sees the count as it was. The descriptor of standard output while its
// line lacks its end (-1: none).
char pending[COUNT_CHUNK];
volatile sig_atomic_t pending_length = 0;
volatile sig_atomic_t open_line_fd = -1;

// The numbers being written, taken out of pending first: the handler never
// writes them a second time.
char staging[COUNT_CHUNK];

long raw_write(int fd, const char* bytes, size_t n) {
#ifdef _WIN32
  return _write(fd, bytes, unsigned(n));
#else
  return long(write(fd, bytes, n));
#endif
}

constexpr size_t LINE_MAX_CHARS = 200;

// "m:ss" of the time since start.
void append_time(char* line, size_t size, std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  long seconds = long(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  size_t at = std::strlen(line);
  std::snprintf(line + at, size - at, ", %ld:%02ld", seconds / 60, seconds % 60);
}

}  // namespace

run_output::run_output(FILE* out, FILE* hints, bool quiet)
    : out_(out), hints_(hints), quiet_(quiet), terminal_(isatty(fileno(out)) != 0) {
  pending_length = 0;
  open_line_fd = -1;
}

run_output::~run_output() {
  open_line_fd = -1;
  pending_length = 0;
}

void run_output::text(const char* format, ...) {
  if (closed_) return;
  va_list args;
  va_start(args, format);
  int written = std::vfprintf(out_, format, args);
  va_end(args);
  check(written >= 0);
}

void run_output::begin_count(uint32_t total) {
  total_ = total;
  counted_ = 0;
  if (!closed_) check(std::fflush(out_) == 0);
}

void run_output::show(const char* format, ...) {
  if (quiet_ || !terminal_ || closed_) return;
  char line[LINE_MAX_CHARS];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  append_time(line, sizeof line, start_);
  draw(line);
}

void run_output::finish(int indexes) {
  flush_count();
  if (terminal_ && !quiet_ && !closed_) {
    char line[LINE_MAX_CHARS];
    std::snprintf(line, sizeof line, "done: %u records, %d index file%s", unsigned(total_),
                  indexes, indexes == 1 ? "" : "s");
    append_time(line, sizeof line, start_);
    draw(line);
  }
  text("\n");
  if (!closed_) check(std::fflush(out_) == 0);
  open_line_fd = -1;
}

FILE* run_output::report_stream() {
  flush_count();
  if (terminal_ && open_line_fd >= 0 && !closed_) text("\n");
  open_line_fd = -1;
  return closed_ ? hints_ : out_;
}

void run_output::show_count(uint32_t n) {
  if (closed_) return;
  clock::time_point now = clock::now();
  if (now < next_draw_ && n != total_) return;
  next_draw_ = now + std::chrono::milliseconds(200);
  int percent = total_ ? int(uint64_t(n) * 100 / total_) : 100;
  char line[LINE_MAX_CHARS];
  std::snprintf(line, sizeof line, "evaluating keys: %u of %u records, %d%%", unsigned(n),
                unsigned(total_), percent);
  append_time(line, sizeof line, start_);
  draw(line);
}

void run_output::put_count(uint32_t n) {
  if (closed_) return;
  char number[NUMBER_MAX + 1];
  int len = std::snprintf(number, sizeof number, "%u ", unsigned(n));
  if (size_t(pending_length) + size_t(len) > COUNT_CHUNK) flush_count();
  // The line is open before its first number is: an interrupt in between
  // still ends it.
  open_line_fd = fileno(out_);
  size_t at = size_t(pending_length);
  std::memcpy(pending + at, number, size_t(len));
  pending_length = sig_atomic_t(at + size_t(len));
}

void run_output::flush_count() {
  size_t n = size_t(pending_length);
  if (n == 0) return;
  std::memcpy(staging, pending, n);
  pending_length = 0;
  write_out(staging, n);
}

void run_output::write_out(const char* bytes, size_t n) {
  if (closed_) return;
  long written;
  do {
    written = raw_write(fileno(out_), bytes, n);
  } while (written < 0 && errno == EINTR);
  if (written >= 0 && written < long(n)) errno = ENOSPC;  // a short write: the disk is full
  check(written == long(n));
}

void run_output::draw(const char* line) {
  // Blanks over what a longer line before left on the terminal.
  size_t len = std::strlen(line);
  int blanks = drawn_ > len ? int(drawn_ - len) : 0;
  // Marked open before a byte of it goes out: an interrupt while it is being
  // written still ends it before its message.
  open_line_fd = fileno(out_);
  int written = std::fprintf(out_, "\r%s%*s", line, blanks, "");
  bool flushed = std::fflush(out_) == 0;
  drawn_ = len;
  check(written >= 0 && flushed);
}

void run_output::check(bool written) {
  if (written || closed_) return;
  int error = errno;
  closed_ = true;
  open_line_fd = -1;
  pending_length = 0;
  if (hints_)
    std::fprintf(hints_,
                 "mkindex: standard output is closed (%s); the build goes on, and nothing "
                 "more is written to it\n",
                 std::strerror(error));
}

void progress_after_interrupt() {
  int fd = open_line_fd;
  if (fd < 0) return;
  size_t n = size_t(pending_length);
  if (n > 0) (void)raw_write(fd, pending, n);
  (void)raw_write(fd, "\n", 1);
}
