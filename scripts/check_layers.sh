#!/usr/bin/env bash
# Checks the layer order from the #include lines of every .h and .cpp file in
# the layer folders:
#
#   dbcore < table < expr < ndx < workarea < indexer, ndxcheck
#
# A file may include headers of its own folder and of the layers below it.
# indexer (mkindex) and ndxcheck are programs side by side: each may use
# workarea and below, and neither includes the other.
# verify (instcheck) stands apart: it includes only verify/, and nothing
# includes it. Test support is included by tests only: testsupport/ (below
# every layer) and a layer's *_test_util.h / *_test_support.h, by the tests of
# that layer and of the layers above. Nothing in the layer folders includes
# tests/, bench/ or fuzz/, which sit on top.
#
# Handles are opaque above the layers that keep them: the headers that define
# a handle's members are included only there, and everywhere else (tests/,
# bench/ and fuzz/ included) the handle is reached through its layer's
# functions. table_handle and memo_handle (table/dbf_handle.h, table/dbt.h)
# are kept by table/ and by workarea/, which keeps its index slots and commit
# state in the table handle; index_handle (ndx/ndx_handle.h) by ndx/.
#
# Prints every include that breaks the order (file, line, include, why) and
# fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A level=([dbcore]=0 [table]=1 [expr]=2 [ndx]=3 [workarea]=4 [indexer]=5 [ndxcheck]=5
                  [testsupport]=0)
folders=(dbcore table expr ndx workarea indexer ndxcheck verify testsupport)

is_test_code() {  # file: a test, or test support
  case "$1" in
    testsupport/*) return 0 ;;
    *_test.cpp | *_test_util.h | *_test_util.cpp) return 0 ;;
    *_test_support.h | *_test_support.cpp) return 0 ;;
  esac
  return 1
}

is_test_support() {  # included path
  case "$1" in
    testsupport/*) return 0 ;;
    *_test_util.h | *_test_support.h) return 0 ;;
  esac
  return 1
}

# Header defining a handle's members -> the folders that may include it.
declare -A kept_by=([table/dbf_handle.h]="table workarea" [table/dbt.h]="table workarea"
                    [ndx/ndx_handle.h]="ndx")

failures=0
fail() {
  echo "check_layers: $1:$2: #include \"$3\": $4" >&2
  failures=$((failures + 1))
}

# The includes of file, as "line:included" lines.
includes_of() {
  grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$1" | tr -d '\r' |
    sed -E 's/^([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1:\2/' || true
}

# Fails an include of a handle's members from a folder that does not keep it.
check_opaque() {  # file line included
  local from=${1%%/*}
  [[ -n "${kept_by[$3]+set}" ]] || return 0
  [[ " ${kept_by[$3]} " == *" $from "* ]] && return 0
  local folders_text
  folders_text=$(sed -E 's#([a-z]+)#\1/#g; s# #, #g' <<<"${kept_by[$3]}")
  fail "$1" "$2" "$3" "the handle's members are for $folders_text only: use its functions"
}

for folder in "${folders[@]}"; do
  [[ -d "$folder" ]] || { echo "check_layers: layer folder $folder/ is missing" >&2; exit 1; }
done

while IFS= read -r -d '' file; do
  from=${file%%/*}
  while IFS=: read -r line text; do
    included=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"$text")
    # A name without a folder is a file of the same folder (or generated for it).
    [[ "$included" == */* ]] || continue
    to=${included%%/*}
    check_opaque "$file" "$line" "$included"
    if [[ "$from" == verify || "$to" == verify ]]; then
      [[ "$from" == "$to" ]] ||
        fail "$file" "$line" "$included" "verify and the other layers include nothing of each other"
      continue
    fi
    if [[ -z "${level[$to]+set}" ]]; then
      fail "$file" "$line" "$included" "$to/ is not a layer below $from/"
      continue
    fi
    if is_test_support "$included" && ! is_test_code "$file"; then
      fail "$file" "$line" "$included" "test support is for tests only"
      continue
    fi
    if ((level[$to] > level[$from])); then
      fail "$file" "$line" "$included" "$to/ is above $from/"
    elif ((level[$to] == level[$from])) && [[ "$to" != "$from" && "$to" != testsupport &&
                                           "$from" != testsupport ]]; then
      fail "$file" "$line" "$included" "$to/ and $from/ are programs side by side"
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" | tr -d '\r' || true)
done < <(find "${folders[@]}" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)

# The programs' tests, the benchmarks and the fuzz targets sit on top of every
# layer, but the handles are opaque to them too.
while IFS= read -r -d '' file; do
  while IFS=: read -r line included; do
    check_opaque "$file" "$line" "$included"
  done < <(includes_of "$file")
done < <(find tests bench fuzz -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)

if ((failures > 0)); then
  echo "check_layers: $failures include(s) against the layer order" >&2
  exit 1
fi
echo "layers ok"
