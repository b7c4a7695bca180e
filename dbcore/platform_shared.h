// What the host implementations of the platform layer share
// (platform_common.cpp): the test countdowns and the count of open
// descriptors. Only the platform layer's own files include this.
#ifndef DBCORE_PLATFORM_SHARED_H
#define DBCORE_PLATFORM_SHARED_H

#include "dbcore/platform.h"

namespace plat_shared {

// True when this call of the kind must fail (plat_fail_after); sets errno
// for it.
bool fail_now(plat_call kind);

// Descriptors opened through the layer and not yet closed.
extern int open_count;

}  // namespace plat_shared

#endif  // DBCORE_PLATFORM_SHARED_H
