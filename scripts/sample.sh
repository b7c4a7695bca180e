#!/usr/bin/env bash
# Builds the three programs into build/bin/ (no tests, so GoogleTest is not
# needed), writes a small sample table, indexes it on three keys, checks
# those indexes with ndxcheck, and prints the next commands to try.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh
need_tools
configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMKINDEX_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target mkindex ndxcheck instcheck make_sample
mkdir -p sample
cd sample
rm -f funds.dbf name.ndx price.ndx born.ndx
../build/bin/make_sample funds.dbf 60
../build/bin/mkindex funds name.ndx 'UPPER(NAME)' price.ndx PRICE born.ndx BORN
../build/bin/ndxcheck funds name.ndx price.ndx born.ndx
ls -l funds.dbf name.ndx price.ndx born.ndx
cat <<NEXT

The programs are in $(printf '%q' "$(cd ../build/bin && pwd)"), the sample in $(printf '%q' "$PWD").
Next, try:

    cd $(printf '%q' "$PWD")
    ../build/bin/mkindex funds upper.ndx 'UPPER(NAME)' cost.ndx PRICE
    ../build/bin/ndxcheck funds upper.ndx cost.ndx
    ../build/bin/ndxcheck --dump price.ndx | head
    ../build/bin/instcheck --help
    man -l ../man/mkindex.1
NEXT
