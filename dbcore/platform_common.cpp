// The part of the platform layer that is the same on every host: the local
// date and time, the environment, and the test countdowns.
#include "dbcore/platform.h"
#include "dbcore/platform_shared.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace {

struct countdown {
  long remaining = -1;  // -1: off
  int err = 0;
  fault_mode mode = fault_mode::persistent;
  // Outlives the countdown: a one-shot fault turns itself off but stays recorded here until the
  // kind is rearmed or everything is reset.
  bool fired = false;
};
countdown countdowns[PLAT_CALL_KINDS];
// Set while any countdown is armed: calls made with none armed (every call
// outside the fault tests) take no lock; armed ones count under it.
std::atomic<bool> any_armed{false};
std::mutex countdown_lock;

std::tm local_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  ::localtime_s(&tm, &t);
#else
  ::localtime_r(&t, &tm);
#endif
  return tm;
}

}  // namespace

namespace plat_shared {

int open_count = 0;

bool fail_now(plat_call kind) {
  if (!any_armed.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> hold(countdown_lock);
  countdown& c = countdowns[int(kind)];
  if (c.remaining < 0) return false;
  if (c.remaining > 0) {
    --c.remaining;
    return false;
  }
  c.fired = true;
  if (c.mode == fault_mode::one_shot) c.remaining = -1;
  errno = c.err;
  return true;
}

}  // namespace plat_shared

local_date plat_today() {
  std::tm tm = local_now();
  // tm counts years from 1900 and months from 0, so 126 and 0 become 2026 and 1.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

local_time plat_now() {
  std::tm tm = local_now();
  return {tm.tm_hour, tm.tm_min, tm.tm_sec};
}

const char* plat_getenv(const char* name) { return std::getenv(name); }

plat_test_hook_set plat_test_hooks;

int plat_open_count() { return plat_shared::open_count; }

void plat_fail_after(plat_call kind, long n, int err, fault_mode mode) {
  std::lock_guard<std::mutex> hold(countdown_lock);
  countdowns[int(kind)] = {n < 0 ? -1 : n, err, mode, false};
  any_armed.store(true, std::memory_order_release);
}

bool plat_fault_fired(plat_call kind) {
  std::lock_guard<std::mutex> hold(countdown_lock);
  return countdowns[int(kind)].fired;
}

void plat_fail_reset() {
  std::lock_guard<std::mutex> hold(countdown_lock);
  for (auto& c : countdowns) c = countdown{};
  any_armed.store(false, std::memory_order_release);
}
