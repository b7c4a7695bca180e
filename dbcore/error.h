// Error signalling and recovery frames.
//
// No library operation returns a failure code: every failure is raised as an
// error_code with an optional message (cut to 79 characters). Library codes
// are named in one list (dbcore/error_codes.h); a code is always held as an
// error_code. A raise is a C++ exception of type db_error. Recovery frames are
// kept for real, as a stack of at most FRAME_LIMIT frames, one stack per
// thread (a raise on one thread never reaches another thread's frames):
//
//   - error_frame pushes a frame on construction (raising ERR_FRAME_LIMIT,
//     0x100C, when FRAME_LIMIT frames are already pushed, with the stack
//     unchanged) and pops it on destruction or on pop().
//   - raise_error walks the frames from the innermost outward; the first whose
//     catch_code is 0 or the raised code catches: its catch_code becomes -1 (it
//     catches nothing more while its handler runs), the frames above it are
//     discarded, and the thrown db_error names it as its target.
//   - A handler is a catch block that first asks frame.caught(e); if the error
//     is meant for a frame further out, it rethrows at once (as a long jump
//     would have passed it by).
//   - guarded() is that handler for every operation that builds in several
//     steps: push a frame, run the work, and when the frame catches, release
//     what the work built, pop the frame and raise the same error again.
//     run_guarded() is the one for closing steps that must all run: it keeps
//     the first error instead. An explicit frame with its own catch is left
//     only where the handler does something else: TYPE answers "U"; the
//     create of a new index that meets EEXIST skips its pair; mkindex's pass
//     over the records that builds from keys may hand over to the next way
//     of building, or fill the indexes before it raises the error again.
//   - With no frame able to catch, the error still travels as an exception up to
//     main, the outermost point, which prints the report with error_report().
//
// Typical guarded operation:
//
//   handle* h = nullptr;
//   guarded(
//       [&] {
//         h = ... allocate ...;
//         ... work that may raise ...
//       },
//       [&] {
//         if (h) ... release what was built ...;
//       });
//   return h;
#ifndef DBCORE_ERROR_H
#define DBCORE_ERROR_H

#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>

#include "dbcore/error_codes.h"

using error_code = int16_t;

constexpr int FRAME_LIMIT = 58;
constexpr int MESSAGE_MAX = 79;  // characters kept of a raise's message

// Every library code by name (ERR_...), from the one code list.
#define DB_ERROR_CONSTANT(name, value, text) constexpr error_code name = value;
DB_ERROR_CODES(DB_ERROR_CONSTANT)
#undef DB_ERROR_CONSTANT

// A raised error. message_ holds at most MESSAGE_MAX characters; has_message
// is false when the raise carried no message.
class db_error : public std::exception {
 public:
  db_error(error_code code, const char* message, int target);
  error_code code() const { return code_; }
  bool has_message() const { return has_message_; }
  const char* message() const { return has_message_ ? message_ : nullptr; }
  // Depth of the frame that caught this raise; 0 when no frame caught it.
  int target() const { return target_; }
  const char* what() const noexcept override { return "db_error"; }

 private:
  error_code code_;
  bool has_message_;
  int target_;
  char message_[MESSAGE_MAX + 1];
};

// Raise operations. None returns.
[[noreturn]] void raise_error(error_code code, const char* message);
[[noreturn]] void raise_code(error_code code);
// The host's last error number (errno) as the code.
[[noreturn]] void raise_os_error(const char* message);
[[noreturn]] void raise_os_error_plain();
// The place an internal consistency check names in its message: a source
// module and a line. Every check is a row of dbcore/internal_sites.h, with
// the reason it fails; the pair is fixed, so editing the code around a check
// leaves its message as it is.
struct internal_site {
  const char* module;
  int line;
};
// "Source file %s, Line %d" with the site's module and line as the message.
// Checks name their site through raise_internal(code, internal_check).
[[noreturn]] void raise_internal(error_code code, internal_site site);
// Raises the code and message of a caught error again, from the frames below
// the one that caught it (which the handler has popped).
[[noreturn]] void reraise(const db_error& e);

// A recovery frame: an RAII guard over one entry of the frame stack.
class error_frame {
 public:
  explicit error_frame(error_code catch_code = 0);
  ~error_frame();
  error_frame(const error_frame&) = delete;
  error_frame& operator=(const error_frame&) = delete;

  // True when e was caught by this frame (and not by one further out).
  bool caught(const db_error& e) const { return e.target() == depth_; }
  // Drops the frame (and any frames above it). Idempotent.
  void pop();
  int depth() const { return depth_; }

 private:
  int depth_;
};

// Runs work under a recovery frame of its own and returns what work returns.
// The frame is pushed before work runs (a full frame stack raises
// ERR_FRAME_LIMIT and runs nothing) and popped on every way out. When a raise
// is caught by this frame, on_error runs while the frame still stands (it has
// caught, so a raise inside on_error goes to the frames further out), then
// the frame is popped and the same code and message are raised again from the
// frames below. A raise meant for a frame further out passes straight through.
template <typename Work, typename Cleanup>
decltype(auto) guarded(Work&& work, Cleanup&& on_error) {
  error_frame frame;
  try {
    return work();
  } catch (const db_error& e) {
    if (!frame.caught(e)) throw;
    on_error();
    frame.pop();
    reraise(e);
  }
}

// Runs work under a frame of its own, for cleanup that must go on after a
// failure: a raise caught by that frame is kept in first (unless an earlier
// one is kept already) instead of propagating. Returns false when it caught.
template <typename Work>
bool run_guarded(Work&& work, std::optional<db_error>& first) {
  error_frame frame;
  try {
    work();
    return true;
  } catch (const db_error& e) {
    if (!frame.caught(e)) throw;
    if (!first) first.emplace(e);
    return false;
  }
}

// Runs work and returns what it returns; the standard library's allocation
// failure (std::bad_alloc, from a string or a container) is raised as 0x1008,
// as a failure of the library's own allocator is, so that guarded cleanup
// runs and the report is the usual one.
template <typename Work>
decltype(auto) with_memory_raised(Work&& work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    raise_code(ERR_NO_MEMORY);
  }
}

// Number of frames pushed now (0 = only the base entry).
int frame_depth();

// Text of a code: strerror for host error numbers, the catalogue text for
// library codes, "Unknown exception: %X" otherwise. Valid until the next call.
const char* error_text(error_code code);

// True when the catalogue holds a text for the code.
bool error_in_catalogue(error_code code);

// Prints "Error: %s\n" and, when the error has one, "Message: %s\n" to out.
void error_report(const db_error& e, FILE* out);

#endif  // DBCORE_ERROR_H
