#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the build into a scratch prefix and builds C programs against it as a user would:
# the header alone as pedantic C99 and as C++, the example through pkg-config linked shared and
# static, and through the CMake package; the installed shared library exports quen_ symbols
# only. Arguments: the build directory, the source directory, the library directory's name.
set -eu
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
libdir=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
test -f "$prefix/share/man/man3/quen.3"
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
cflags=$(pkg-config --cflags quen)
cat > "$tmp/header.c" <<'END'
#include <quen.h>
int main(void) { return quen_version_number() == QUEN_VERSION_NUMBER ? 0 : 1; }
END
cc -std=c99 -pedantic -Wall -Wextra -Werror $cflags -c "$tmp/header.c" -o "$tmp/header.o"
c++ -std=c++11 -pedantic -Wall -Wextra -Werror -x c++ $cflags -c "$tmp/header.c" -o "$tmp/header_cxx.o"
example=$src/examples/archive_in_memory.c
cc -std=c99 "$example" $cflags $(pkg-config --libs quen) -o "$tmp/shared"
readelf -d "$tmp/shared" | grep -q 'NEEDED.*libquen\.so\.1'
LD_LIBRARY_PATH="$prefix/$libdir" "$tmp/shared" "$example" | grep -q 'unpacked bytes equal the file'
cc -std=c99 -static "$example" $cflags $(pkg-config --static --libs quen) -o "$tmp/static"
if readelf -d "$tmp/static" 2>/dev/null | grep -q 'NEEDED'; then
  echo "the static program needs shared libraries"; exit 1
fi
"$tmp/static" "$example" | grep -q 'unpacked bytes equal the file'
mkdir "$tmp/user"
cat > "$tmp/user/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.16)
project(user C)
find_package(quen 1 REQUIRED)
add_executable(user ${EXAMPLE})
target_link_libraries(user PRIVATE quen::quen)
END
cmake -S "$tmp/user" -B "$tmp/user/build" -DCMAKE_PREFIX_PATH="$prefix" -DEXAMPLE="$example" >/dev/null
cmake --build "$tmp/user/build" >/dev/null
LD_LIBRARY_PATH="$prefix/$libdir" "$tmp/user/build/user" "$example" | grep -q 'unpacked bytes equal the file'
sh "$src/tests/api_exports.sh" "$prefix/$libdir/libquen.so"
echo "installed library, pkg-config (shared, static) and CMake package work"
