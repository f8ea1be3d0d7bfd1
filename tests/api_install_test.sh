#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the build into a scratch prefix and builds C programs against it as a user would:
# the header alone as pedantic C99 and as C++, the example through pkg-config linked shared and
# static, and through the CMake package (the shared library, and the static one from a C-only
# project, which must bring the C++ runtime and threads along); quen.pc's paths are the install's
# own, normalised; the installed shared library exports quen_ symbols only, under their nodes. Arguments: the build directory, the source directory, the library directory's name.
set -eu
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
libdir=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in share/man/man1/quen.1 share/man/man3/quen.3 share/man/man3/libquen.3 \
         share/man/man3/quen.h.3 share/doc/quen/LICENSE share/doc/quen/README.md; do
  test -f "$prefix/$f" || { echo "not installed: $f"; exit 1; }
done
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
cflags=$(pkg-config --cflags quen)
flags=$(echo $cflags $(pkg-config --libs quen))  # words alone, without pkg-config's spaces
if [ "$flags" != "-I$prefix/include -L$prefix/$libdir -lquen" ]; then
  echo "pkg-config gives: $flags"; exit 1
fi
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
sed 's/quen::quen)/quen::quen_static)/' "$tmp/user/CMakeLists.txt" > "$tmp/user/static.txt"
mkdir "$tmp/user_static"
mv "$tmp/user/static.txt" "$tmp/user_static/CMakeLists.txt"
cmake -S "$tmp/user_static" -B "$tmp/user_static/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DEXAMPLE="$example" >/dev/null
cmake --build "$tmp/user_static/build" >/dev/null
if readelf -d "$tmp/user_static/build/user" | grep -q 'NEEDED.*libquen'; then
  echo "the program linked with quen::quen_static needs libquen.so"; exit 1
fi
"$tmp/user_static/build/user" "$example" | grep -q 'unpacked bytes equal the file'
sh "$src/tests/api_exports.sh" "$prefix/$libdir/libquen.so" "$src/tests/api_symbols.txt" \
  "$prefix/include/quen.h"
echo "installed library, pkg-config (shared, static) and CMake package work"
