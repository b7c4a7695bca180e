#include "dbcore/phase_times.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

using std::chrono::milliseconds;

double wall_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double sum_of_phases() {
  double sum = 0;
  for (int p = 0; p < BUILD_PHASES; ++p) sum += build_phase_seconds(build_phase(p));
  return sum;
}

// A timer inside another's span takes its time out of the outer phase: the
// phases add up to the wall time of the outer span, whatever the nesting,
// also when the inner one ends by an exception.
TEST(PhaseTimes, NestedTimersCountEverySecondOnce) {
  build_phase_reset();
  auto start = std::chrono::steady_clock::now();
  double wall = 0;
  {
    build_phase_timer outer(build_phase::EVALUATE);
    std::this_thread::sleep_for(milliseconds(10));
    {
      build_phase_timer sort(build_phase::SORT);
      std::this_thread::sleep_for(milliseconds(20));
      build_phase_timer same(build_phase::SORT);
      std::this_thread::sleep_for(milliseconds(5));
    }
    try {
      build_phase_timer write(build_phase::WRITE);
      std::this_thread::sleep_for(milliseconds(15));
      throw std::runtime_error("failed write");
    } catch (const std::runtime_error&) {
    }
    std::this_thread::sleep_for(milliseconds(5));
    wall = wall_since(start);
  }
  wall = (wall + wall_since(start)) / 2;  // the outer timer ended in between
  EXPECT_NEAR(sum_of_phases(), wall, 0.002);
  EXPECT_GE(build_phase_seconds(build_phase::SORT), 0.025);
  EXPECT_GE(build_phase_seconds(build_phase::WRITE), 0.015);
  EXPECT_GE(build_phase_seconds(build_phase::EVALUATE), 0.015);
  EXPECT_LT(build_phase_seconds(build_phase::EVALUATE), wall - 0.035);
  // A timer after the nest is on its own again.
  {
    build_phase_timer read(build_phase::READ);
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_GE(build_phase_seconds(build_phase::READ), 0.005);
  EXPECT_LT(build_phase_seconds(build_phase::EVALUATE), wall - 0.035);
}

// A reset clears every sum and the worker count, which keeps its largest.
TEST(PhaseTimes, ResetClearsSumsAndWorkers) {
  build_phase_add(build_phase::MERGE, 1.5);
  build_phase_move(build_phase::MERGE, build_phase::REPLAY, 0.5);
  EXPECT_GE(build_phase_seconds(build_phase::MERGE), 1.0);
  EXPECT_GE(build_phase_seconds(build_phase::REPLAY), 0.5);
  build_phase_set_workers(8);
  build_phase_set_workers(2);
  EXPECT_EQ(build_phase_workers(), 8);
  build_phase_reset();
  EXPECT_EQ(sum_of_phases(), 0.0);
  EXPECT_EQ(build_phase_workers(), 1);
}

}  // namespace
