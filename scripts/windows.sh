#!/usr/bin/env bash
# Builds the Windows programs (mkindex.exe, ndxcheck.exe and instcheck.exe,
# in the build folder's bin/) and every test with the MinGW-w64 cross
# compiler, runs the whole test suite under Wine,
# then indexes the sample table and a 100,000-record table with mkindex.exe
# under Wine and compares every index byte for byte with the Linux build's.
# Run as root on Debian, it installs what is missing (the cross compiler,
# Wine, GoogleTest's sources); otherwise it names the packages and stops.
#
# Last it makes the release zip (cpack -G ZIP) and checks what it holds.
#
#   BUILD_DIR   the Windows build folder (build-windows)
#   LINUX_DIR   the Linux build folder that gives the reference (build-winref)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
. scripts/setup.sh
need_tools
BUILD_DIR="${BUILD_DIR:-build-windows}"
LINUX_DIR="${LINUX_DIR:-build-winref}"
WINE=/usr/lib/wine/wine64

missing=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
[ -x "$WINE" ] || missing+=(wine64)
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(libgtest-dev)
if [ ${#missing[@]} != 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "Installing ${missing[*]} ..." >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
      { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }
  else
    echo "Missing: ${missing[*]}. On Debian or Ubuntu, install them with:" >&2
    echo "    sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
fi

# Wine's own folder for this build (set up on its first run, about 10 s),
# quiet, and without the desktop integration a build machine has no use for.
export WINEPREFIX="$PWD/$BUILD_DIR/wine"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
WINESERVER=/usr/lib/wine/wineserver64
[ -x "$WINESERVER" ] || WINESERVER=/usr/lib/wine/wineserver
mkdir -p "$BUILD_DIR"
[ -f "$WINEPREFIX/system.reg" ] || "$WINE" wineboot --init >/dev/null 2>&1 || true
# The prefix is written in the background after wineboot returns; the tests
# start once it is complete, on one server that stays up between them (a
# program starting while a server shuts down can fail before it runs).
"$WINESERVER" -w || true
"$WINESERVER" -p || true
trap '"$WINESERVER" -k 2>/dev/null || true' EXIT

# GoogleTest from its sources, for the target, static.
toolchain="$PWD/cmake/mingw-w64.cmake"
gtest="$PWD/$BUILD_DIR/googletest"
if [ ! -f "$gtest/install/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$gtest/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
    -DCMAKE_INSTALL_PREFIX="$gtest/install" >/dev/null
  cmake --build "$gtest/build" -j "$(nproc)" >/dev/null
  cmake --install "$gtest/build" >/dev/null
fi

configure "$BUILD_DIR" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMKINDEX_TESTS=ON -DGTest_DIR="$gtest/install/lib/cmake/GTest" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
# One program run first, with a time limit: on a fresh machine the first
# start under Wine has been seen to take minutes, and the test listing that
# CTest runs first is timed.
timeout 180 "$WINE" "$BUILD_DIR/bin/mkindex.exe" --version >/dev/null 2>&1 || true
# A test that fails under Wine is run once more, alone, and named: Wine has
# been seen to end a program before its first line on a loaded machine. The
# same tests run natively in the Linux builds, where nothing is rerun.
if ! ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"; then
  echo "windows: running the failed tests once more, one at a time" >&2
  ctest --test-dir "$BUILD_DIR" --output-on-failure --rerun-failed
fi

# The reference: the same programs built for Linux.
configure "$LINUX_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMKINDEX_TESTS=OFF >/dev/null
cmake --build "$LINUX_DIR" -j "$(nproc)" --target mkindex make_sample >/dev/null

# Each table indexed by both builds: a run of six indexes at once (through
# the key stores), then one of a single index (record by record); every
# file, and what each run printed, must be the same.
work=$(mktemp -d)
trap 'rm -rf "$work"; "$WINESERVER" -k 2>/dev/null || true' EXIT
keys=(name.ndx 'UPPER(NAME)' price.ndx PRICE born.ndx BORN
      code.ndx 'CODE+DTOS(BORN)' cheap.ndx 'IIF(PRICE<0,0,PRICE)' one.ndx 'LEFT(NAME,1)')
for records in 60 100000; do
  for side in linux windows; do mkdir -p "$work/$records/$side"; done
  "$LINUX_DIR/bin/make_sample" "$work/$records/linux/funds.dbf" "$records"
  cp "$work/$records/linux/funds.dbf" "$work/$records/windows/"
  (cd "$work/$records/linux" && "$root/$LINUX_DIR/bin/mkindex" funds "${keys[@]}" >out.txt &&
     "$root/$LINUX_DIR/bin/mkindex" funds solo.ndx 'UPPER(NAME)+CODE' >solo.txt)
  (cd "$work/$records/windows" && "$WINE" "$root/$BUILD_DIR/bin/mkindex.exe" funds "${keys[@]}" >out.txt &&
     "$WINE" "$root/$BUILD_DIR/bin/mkindex.exe" funds solo.ndx 'UPPER(NAME)+CODE' >solo.txt)
  for f in out.txt solo.txt funds.dbf name.ndx price.ndx born.ndx code.ndx cheap.ndx one.ndx solo.ndx; do
    if ! cmp "$work/$records/linux/$f" "$work/$records/windows/$f"; then
      echo "windows: $f of the $records-record table differs from the Linux build's" >&2
      exit 1
    fi
  done
  leftover=$(ls "$work/$records/windows" | grep -v -x -e out.txt -e solo.txt -e funds.dbf -e '.*\.ndx' || true)
  [ -z "$leftover" ] || { echo "windows: files left behind: $leftover" >&2; exit 1; }
  echo "windows: the $records-record table's indexes match the Linux build's"
done

# The release zip: the three programs and the README, and the packaged
# mkindex.exe runs.
(cd "$BUILD_DIR" && cpack -G ZIP >/dev/null)
zip=$(ls "$BUILD_DIR"/mkindex-*-win64.zip | head -n 1)
mkdir "$work/zip"
(cd "$work/zip" && cmake -E tar xf "$root/$zip")
for f in mkindex.exe ndxcheck.exe instcheck.exe README.txt; do
  [ -n "$(find "$work/zip" -name "$f")" ] || { echo "windows: the zip lacks $f" >&2; exit 1; }
done
out=$("$WINE" "$(find "$work/zip" -name mkindex.exe)" || true)
[ "$out" = "argc=1?" ] || { echo "windows: the zip's mkindex.exe did not run: $out" >&2; exit 1; }
echo "windows: zip ok: $zip"
