#!/usr/bin/env bash
# Builds the Debian package of the three programs and their manual pages from
# a release build without tests, installed into a staging root, and checks it
# with lintian, which must report no error (warnings are shown). Then unpacks
# it into a scratch root and checks that it holds what it should and that the
# programs run.
#
# The package's own files are in packaging/debian/: the control fields that
# do not depend on the build, the copyright file, the changelog (its newest
# entry gives the package version, whose upstream part must be the project's
# version) and lintian's overrides. Needs dpkg-dev and lintian; they are
# named, not installed, when missing.
#
#   BUILD_DIR   the build folder (build-package); the package is made there
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build-package}"
debian=packaging/debian
umask 022

missing=()
command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev)
command -v lintian >/dev/null || missing+=(lintian)
if [ ${#missing[@]} != 0 ]; then
  echo "Missing: ${missing[*]}. On Debian or Ubuntu, install them with:" >&2
  echo "    sudo apt-get install ${missing[*]}" >&2
  exit 1
fi

version=$(dpkg-parsechangelog -l "$debian/changelog" -S Version)
project_version=$(sed -n 's/^project(mkindex VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if [ "${version%-*}" != "$project_version" ]; then
  echo "package: $debian/changelog is at $version, the project at $project_version;" \
       "add a changelog entry" >&2
  exit 1
fi
arch=$(dpkg --print-architecture)

# Built with the distribution's hardening flags, as its own packages are.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMKINDEX_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target mkindex ndxcheck instcheck >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage="$work/stage"
DESTDIR="$stage" cmake --install "$BUILD_DIR" >/dev/null

# Stripped as the distribution strips its programs; the manual pages and the
# changelog compressed without a name or time stamp, so that the same sources
# give the same bytes.
for program in mkindex ndxcheck instcheck; do
  strip --remove-section=.comment --remove-section=.note "$stage/usr/bin/$program"
done
gzip -9n "$stage"/usr/share/man/man1/*.1
doc="$stage/usr/share/doc/mkindex"
mkdir -p "$doc" "$stage/usr/share/lintian/overrides"
cp "$debian/copyright" "$doc/copyright"
gzip -9n <"$debian/changelog" >"$doc/changelog.Debian.gz"
cp "$debian/lintian-overrides" "$stage/usr/share/lintian/overrides/mkindex"
find "$stage" -type d -exec chmod 0755 {} +
find "$stage" -type f -exec chmod 0644 {} +
chmod 0755 "$stage"/usr/bin/*

# The libraries the dynamic programs need, with the versions their symbols
# ask for (dpkg-shlibdeps reads a source's control file, so it gets one).
mkdir -p "$work/debian"
printf 'Source: mkindex\n\nPackage: mkindex\nArchitecture: any\n' >"$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps -O -e stage/usr/bin/ndxcheck -e stage/usr/bin/instcheck \
            2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "package: dpkg-shlibdeps found no dependency" >&2; exit 1; }

mkdir -p "$stage/DEBIAN"
(cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
{
  cat "$debian/control"
  echo "Version: $version"
  echo "Architecture: $arch"
  echo "Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f 1)"
  echo "Depends: $depends"
} >"$stage/DEBIAN/control"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"
deb="$BUILD_DIR/mkindex_${version}_${arch}.deb"
rm -f "$BUILD_DIR"/mkindex_*.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null

# lintian: any error fails; the warnings, if any, are shown.
if ! lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1 | sed 's/^/lintian: /'; then
  echo "package: lintian reports an error in $deb" >&2
  exit 1
fi

root="$work/root"
dpkg-deb -x "$deb" "$root"
for f in usr/bin/mkindex usr/bin/ndxcheck usr/bin/instcheck usr/share/man/man1/mkindex.1.gz \
  usr/share/man/man1/ndxcheck.1.gz usr/share/man/man1/instcheck.1.gz \
  usr/share/doc/mkindex/copyright usr/share/doc/mkindex/changelog.Debian.gz; do
  [ -e "$root/$f" ] || { echo "package lacks $f" >&2; exit 1; }
done
for program in mkindex ndxcheck instcheck; do
  out=$("$root/usr/bin/$program" --version || true)
  [ "$out" = "$program $project_version" ] ||
    { echo "packaged $program did not run: $out" >&2; exit 1; }
done
echo "package ok: $deb"
