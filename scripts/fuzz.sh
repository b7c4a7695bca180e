#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and the sanitizers and runs each one.
#   FUZZ_SECONDS=600 ./scripts/fuzz.sh        (total time, shared by the targets)
# A crash, a hang or a sanitizer report fails the run; the input that caused
# it is left in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build-fuzz}"
FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMKINDEX_FUZZ=ON -DMKINDEX_SANITIZE=ON -DMKINDEX_TESTS=OFF -DMKINDEX_WERROR=ON >/dev/null
# The build's output is kept; a failed build (a warning, with MKINDEX_WERROR)
# shows its end.
cmake --build "$BUILD_DIR" -j "$(nproc)" >"$BUILD_DIR/build.log" 2>&1 || {
  tail -n 40 "$BUILD_DIR/build.log" >&2
  exit 1
}
mapfile -t targets < <(find "$BUILD_DIR/fuzz" -maxdepth 1 -type f -name '*_fuzz' -perm -u+x | sort)
if [ "${#targets[@]}" -eq 0 ]; then
  echo "no fuzz targets built" >&2
  exit 1
fi
each=$(( FUZZ_SECONDS / ${#targets[@]} ))
[ "$each" -ge 5 ] || each=5
mkdir -p "$BUILD_DIR/findings"
for t in "${targets[@]}"; do
  name=$(basename "$t" _fuzz)
  work="$BUILD_DIR/corpus/$name"
  mkdir -p "$work"
  seeds="fuzz/corpus/$name"
  [ -d "$seeds" ] && cp -n "$seeds"/* "$work"/ 2>/dev/null || true
  echo "fuzzing $name for ${each}s"
  "$t" -max_total_time="$each" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$BUILD_DIR/findings/$name-" "$work" >"$BUILD_DIR/$name.log" 2>&1 || {
    tail -n 40 "$BUILD_DIR/$name.log" >&2
    exit 1
  }
done
echo "fuzzing clean"
