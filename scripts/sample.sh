#!/usr/bin/env bash
# Builds mkindex (no tests, so GoogleTest is not needed), writes a small
# sample table and indexes it on three keys.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh
need_tools
configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMKINDEX_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target mkindex make_sample
mkdir -p sample
cd sample
rm -f funds.dbf name.ndx price.ndx born.ndx
../build/indexer/make_sample funds.dbf 60
../build/indexer/mkindex funds name.ndx 'UPPER(NAME)' price.ndx PRICE born.ndx BORN
ls -l funds.dbf *.ndx
