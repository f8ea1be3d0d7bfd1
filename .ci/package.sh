#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A distribution's build, twice: the tracked sources copied into two folders of different names
# (one built in a folder inside it, one beside it), each configured as a packager does
# (RelWithDebInfo, prefix /usr, the multiarch library folder, the hardening flags of
# dpkg-buildflags) and installed into its own DESTDIR. Checks on the result: the licence, README
# and man pages are installed, the program is linked dynamically, the library's symbols carry
# their versions, quen.pc gives clean flags, and the two installs are identical file for file.
# Needs dpkg-dev (dpkg-buildflags), pkg-config and binutils.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
work=$(mktemp -d "${TMPDIR:-/tmp}/quen-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
multiarch=$(gcc -print-multiarch)
libdir=lib/$multiarch
# The distribution's own map of its build folder is taken out, so that the build's own maps
# are what keeps the two folders' paths out of the files.
flags() { dpkg-buildflags --get "$1" | sed 's/-ffile-prefix-map=[^ ]*//g'; }
export CFLAGS="$(flags CFLAGS) $(flags CPPFLAGS)" CXXFLAGS="$(flags CXXFLAGS) $(flags CPPFLAGS)"
export LDFLAGS="$(flags LDFLAGS)"

build_one() {  # source folder, build folder, DESTDIR
  mkdir -p "$1"
  git -C "$top" ls-files -z | (cd "$top" && tar --null -T - -cf -) | tar -xf - -C "$1"
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_INSTALL_LIBDIR="$libdir" -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$2" -j"$(nproc)" >/dev/null
  DESTDIR=$3 cmake --install "$2" >/dev/null
}
build_one "$work/one/quen" "$work/one/quen/build" "$work/dest-one"
build_one "$work/elsewhere/quen-src" "$work/elsewhere/out" "$work/dest-two"

dest=$work/dest-one
fail() { echo "package check: $*" >&2; exit 1; }
for f in usr/share/doc/quen/LICENSE usr/share/doc/quen/README.md usr/share/man/man1/quen.1 \
         usr/share/man/man3/quen.3 usr/share/man/man3/libquen.3 usr/share/man/man3/quen.h.3 \
         usr/include/quen.h "usr/$libdir/libquen.a" "usr/$libdir/pkgconfig/quen.pc" \
         "usr/$libdir/cmake/quen/quenConfig.cmake"; do
  [ -f "$dest/$f" ] || fail "not installed: $f"
done
version=$(sed -n 's/^project(quen VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
grep -q "^\.TH QUEN 1 .*\"quen $version\"" "$dest/usr/share/man/man1/quen.1" ||
  fail "quen.1 does not name version $version"
readelf -d "$dest/usr/bin/quen" | grep -q 'NEEDED.*libc\.so' || fail "quen is not linked dynamically"
sh "$top/tests/api_exports.sh" "$dest/usr/$libdir/libquen.so" "$top/tests/api_symbols.txt" \
  "$dest/usr/include/quen.h"
pc=$(echo $(PKG_CONFIG_PATH="$dest/usr/$libdir/pkgconfig" pkg-config --cflags --libs quen))
[ "$pc" = "-lquen" ] || fail "pkg-config --cflags --libs quen gives '$pc', not -lquen"
grep -q '^libdir=${prefix}/'"$libdir"'$' "$dest/usr/$libdir/pkgconfig/quen.pc" || fail "quen.pc's libdir"

if ! diff -r --no-dereference "$work/dest-one" "$work/dest-two"; then
  fail "two builds from different folders install different files"
fi
echo "package check: $(find "$dest" -type f | wc -l) files installed, identical from both folders"
