#include "dbcore/error.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "dbcore/error_catalogue.h"
#include "dbcore/platform.h"

namespace {

// The frame stack, one per thread: each thread that evaluates or reads runs
// its own recovery frames. Element 0 is the base entry and is never examined.
struct frame_entry {
  error_code catch_code;  // 0 = every code, -1 = has caught, catches nothing more
};
thread_local frame_entry frames[FRAME_LIMIT + 1];
thread_local int frame_top = 0;

thread_local char text_buffer[96];

}  // namespace

db_error::db_error(error_code code, const char* message, int target)
    : code_(code), has_message_(message != nullptr), target_(target) {
  message_[0] = 0;
  if (message) {
    std::strncpy(message_, message, MESSAGE_MAX);
    // strncpy leaves no terminator when the message fills all 79 characters.
    message_[MESSAGE_MAX] = 0;
  }
}

void raise_error(error_code code, const char* message) {
  int target = 0;
  // With no match, target stays 0 and frame_top is unchanged.
  for (int d = frame_top; d > 0; --d) {
    if (frames[d].catch_code == 0 || frames[d].catch_code == code) {
      frames[d].catch_code = -1;
      frame_top = d;  // the frames above the catching one are discarded
      target = d;
      break;
    }
  }
  throw db_error(code, message, target);
}

void raise_code(error_code code) { raise_error(code, nullptr); }

void raise_os_error(const char* message) { raise_error(error_code(errno), message); }

void raise_os_error_plain() { raise_error(error_code(errno), nullptr); }

void raise_internal(error_code code, internal_site site) {
  char msg[MESSAGE_MAX + 1];
  std::snprintf(msg, sizeof msg, "Source file %s, Line %d", site.module, site.line);
  raise_error(code, msg);
}

void reraise(const db_error& e) {
  // Copy first: the new exception replaces e while it is being built.
  char msg[MESSAGE_MAX + 1];
  const char* m = nullptr;
  if (e.has_message()) {
    std::memcpy(msg, e.message(), sizeof msg);
    m = msg;
  }
  raise_error(e.code(), m);
}

error_frame::error_frame(error_code catch_code) {
  // Checked before the increment; a throwing constructor runs no destructor, so nothing needs
  // popping.
  if (frame_top >= FRAME_LIMIT) raise_code(ERR_FRAME_LIMIT);
  depth_ = ++frame_top;
  frames[depth_].catch_code = catch_code;
}

error_frame::~error_frame() { pop(); }

void error_frame::pop() {
  // After a raise from depth 5 caught at 2, frame_top is already 2, so unwinding frames 5 to 3
  // changes nothing here.
  if (frame_top >= depth_) frame_top = depth_ - 1;
}

int frame_depth() { return frame_top; }

const char* error_text(error_code code) {
  if (code >= 0 && code < OS_ERROR_LIMIT) {
    std::snprintf(text_buffer, sizeof text_buffer, "%s", plat_error_text(code));
    return text_buffer;
  }
  const char* text = catalogue_text(code);
  if (!text) {
    // The uint16_t cast stops sign extension: -1 prints as FFFF, not FFFFFFFF.
    std::snprintf(text_buffer, sizeof text_buffer, "Unknown exception: %X", unsigned(uint16_t(code)));
    return text_buffer;
  }
  std::snprintf(text_buffer, sizeof text_buffer, "%s", text);
  return text_buffer;
}

bool error_in_catalogue(error_code code) { return catalogue_text(code) != nullptr; }

void error_report(const db_error& e, FILE* out) {
  std::fprintf(out, "Error: %s\n", error_text(e.code()));
  if (e.has_message()) std::fprintf(out, "Message: %s\n", e.message());
  std::fflush(out);
}
