#!/usr/bin/env bash
# Two mkindex runs at once on one index name, ROUNDS times (default 50), on a
# table of RECORDS records (default 200000). Every round exactly one run must
# build the index and the other report that it already exists, both with
# status 0, and the index left must be byte for byte the one a run alone
# builds with the winner's key: a check of its whole tree against the table.
#
#   scripts/create_race.sh [ROUNDS] [RECORDS]
#
# Uses the binaries in BUILD_DIR (default build); builds them when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS="${1:-50}"
RECORDS="${2:-200000}"
BUILD_DIR="${BUILD_DIR:-build}"
if [ ! -x "$BUILD_DIR/bin/mkindex" ] || [ ! -x "$BUILD_DIR/bin/make_sample" ]; then
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMKINDEX_TESTS=OFF
  cmake --build "$BUILD_DIR" --target mkindex make_sample
fi
MKINDEX="$(pwd)/$BUILD_DIR/bin/mkindex"
MAKE_SAMPLE="$(pwd)/$BUILD_DIR/bin/make_sample"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
"$MAKE_SAMPLE" t.dbf "$RECORDS"

KEY_A='NAME'
KEY_B='UPPER(CODE)+NAME'
"$MKINDEX" t ref_a.ndx "$KEY_A" >/dev/null
"$MKINDEX" t ref_b.ndx "$KEY_B" >/dev/null

skipped='  x.ndx index already exists. Cannot create.'
failures=0
for round in $(seq 1 "$ROUNDS"); do
  rm -f x.ndx
  "$MKINDEX" t x.ndx "$KEY_A" >a.out 2>a.err & pa=$!
  "$MKINDEX" t x.ndx "$KEY_B" >b.out 2>b.err & pb=$!
  sa=0; sb=0
  wait "$pa" || sa=$?
  wait "$pb" || sb=$?
  a_skipped=0; b_skipped=0
  grep -qxF "$skipped" a.out && a_skipped=1
  grep -qxF "$skipped" b.out && b_skipped=1
  verdict=""
  if [ "$sa" != 0 ] || [ "$sb" != 0 ]; then
    verdict="status $sa and $sb"
  elif [ $((a_skipped + b_skipped)) != 1 ]; then
    verdict="$((a_skipped + b_skipped)) runs reported an existing index"
  elif [ "$a_skipped" = 1 ] && ! cmp -s x.ndx ref_b.ndx; then
    verdict="the index is not the one key B builds"
  elif [ "$b_skipped" = 1 ] && ! cmp -s x.ndx ref_a.ndx; then
    verdict="the index is not the one key A builds"
  fi
  if [ -n "$verdict" ]; then
    failures=$((failures + 1))
    echo "round $round: $verdict"
  fi
done
echo "$ROUNDS rounds on $RECORDS records: $((ROUNDS - failures)) passed, $failures failed"
[ "$failures" = 0 ]
