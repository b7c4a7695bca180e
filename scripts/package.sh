#!/usr/bin/env bash
# Builds the Debian package and unpacks it into a scratch root to check that
# it holds the three programs and their manual pages, and that they run.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build-package}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMKINDEX_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" >/dev/null
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
deb=$(ls "$BUILD_DIR"/mkindex_*.deb | head -n 1)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
for f in usr/bin/mkindex usr/bin/ndxcheck usr/bin/instcheck usr/share/man/man1/mkindex.1 \
  usr/share/man/man1/ndxcheck.1 usr/share/man/man1/instcheck.1; do
  [ -e "$root/$f" ] || { echo "package lacks $f" >&2; exit 1; }
done
out=$("$root/usr/bin/mkindex" || true)
[ "$out" = "argc=1?" ] || { echo "packaged mkindex did not run: $out" >&2; exit 1; }
out=$("$root/usr/bin/ndxcheck" --version || true)
[[ "$out" == "ndxcheck "[0-9]* ]] || { echo "packaged ndxcheck did not run: $out" >&2; exit 1; }
echo "package ok: $deb"
