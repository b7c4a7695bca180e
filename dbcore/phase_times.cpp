#include "dbcore/phase_times.h"

namespace {

thread_local double sums[BUILD_PHASES] = {};
int workers_used = 1;
// The innermost timer running on this thread.
thread_local build_phase_timer* innermost = nullptr;

}  // namespace

const char* build_phase_name(build_phase phase) {
  static const char* const NAMES[BUILD_PHASES] = {"read",  "evaluate", "sort",
                                                  "merge", "replay",   "write"};
  return NAMES[int(phase)];
}

void build_phase_add(build_phase phase, double seconds) { sums[int(phase)] += seconds; }

void build_phase_move(build_phase from, build_phase to, double seconds) {
  sums[int(from)] -= seconds;
  sums[int(to)] += seconds;
}

double build_phase_seconds(build_phase phase) { return sums[int(phase)]; }

void build_phase_reset() {
  for (double& s : sums) s = 0;
  workers_used = 1;
}

void build_phase_take(double (&out)[BUILD_PHASES]) {
  for (int p = 0; p < BUILD_PHASES; ++p) {
    out[p] = sums[p];
    sums[p] = 0;
  }
}

void build_phase_add_all(const double (&in)[BUILD_PHASES], double scale) {
  for (int p = 0; p < BUILD_PHASES; ++p) sums[p] += in[p] * scale;
}

void build_phase_set_workers(int workers) {
  if (workers > workers_used) workers_used = workers;
}

int build_phase_workers() { return workers_used; }

build_phase_timer::build_phase_timer(build_phase phase)
    : phase_(phase), outer_(innermost), start_(std::chrono::steady_clock::now()) {
  innermost = this;
}

build_phase_timer::~build_phase_timer() {
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  innermost = outer_;
  if (outer_)
    build_phase_move(outer_->phase_, phase_, seconds);
  else
    build_phase_add(phase_, seconds);
}
