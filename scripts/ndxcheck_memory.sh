#!/usr/bin/env bash
# Measures ndxcheck's peak memory and time over nine indexes of one table:
#   ./scripts/ndxcheck_memory.sh [RECORDS]      (default 10000000)
# Builds make_sample, mkindex and ndxcheck in build-release/, writes the
# table and its nine indexes in a temporary folder (about 4 GB at ten million
# records), prints the figures and removes the folder.
set -euo pipefail
cd "$(dirname "$0")/.."
RECORDS="${1:-10000000}"
BUILD_DIR="${BUILD_DIR:-build-release}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMKINDEX_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j 8 --target make_sample mkindex ndxcheck >/dev/null
program() { find "$PWD/$BUILD_DIR" -name "$1" -type f -perm -u+x | head -n 1; }
make_sample=$(program make_sample)
mkindex=$(program mkindex)
ndxcheck=$(program ndxcheck)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$make_sample" "$work/big.dbf" "$RECORDS"
keys=(NAME CODE PRICE BORN 'UPPER(NAME)' 'NAME+CODE' 'DTOS(BORN)' 'LEFT(NAME,5)' 'CODE+DTOS(BORN)')
pairs=()
indexes=()
for i in "${!keys[@]}"; do
  pairs+=("i$i.ndx" "${keys[$i]}")
  indexes+=("i$i.ndx")
done
(cd "$work" && "$mkindex" big "${pairs[@]}" >/dev/null)
# GNU time's -v report: the peak resident set and the wall time.
(cd "$work" && /usr/bin/time -v "$ndxcheck" big "${indexes[@]}" >"$work/out" 2>"$work/time") || {
  cat "$work/out" "$work/time" >&2
  exit 1
}
peak_kib=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time")
wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time")
echo "ndxcheck over ${#indexes[@]} indexes of $RECORDS records: peak $((peak_kib / 1024)) MiB," \
  "wall $wall"
