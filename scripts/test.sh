#!/usr/bin/env bash
# Builds everything and runs every test (unit tests and program tests).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh
need_tools tests
BUILD_DIR="${BUILD_DIR:-build}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
# shellcheck disable=SC2086
configure "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMKINDEX_TESTS=ON -DMKINDEX_WERROR=ON \
  ${CMAKE_EXTRA:-}
cmake --build "$BUILD_DIR" -j "$(nproc)"
# CTEST_EXTRA selects tests, such as "-L ^expr_" for those of the expr_*
# test programs (each test carries its program's name as a label).
# shellcheck disable=SC2086
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" ${CTEST_EXTRA:-}
