// How a test countdown of the allocator (memory.h) or of the platform layer
// (platform.h) fails once it has run out.
#ifndef DBCORE_FAULT_MODE_H
#define DBCORE_FAULT_MODE_H

#include <cstdint>

enum class fault_mode : uint8_t {
  // Every call after the countdown fails, until it is turned off: memory or
  // a disk that has run out for good.
  persistent = 0,
  // Only the one call fails and the later ones succeed: a passing fault.
  one_shot = 1,
};

#endif  // DBCORE_FAULT_MODE_H
