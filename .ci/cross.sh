#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross build for another processor and its quick tests (the golden archives among them) under
# qemu-user: ./.ci/cross.sh s390x-linux-gnu (big-endian, 64-bit) or i686-linux-gnu (32-bit).
# Needs Debian's g++-TRIPLE, qemu-user and googletest (/usr/src/googletest), which .ci/run
# installs. GoogleTest is built for the target first, into build-TRIPLE/googletest.
set -euo pipefail
cd "$(dirname "$0")/.."
triple=$1
build=build-$triple
toolchain=$PWD/cmake/toolchains/$triple.cmake
extra=()
# qemu-i386 7.2 hangs in a dynamically linked program's first pthread_create, so the 32-bit
# test programs are linked statically.
[ "$triple" = i686-linux-gnu ] && extra+=(-DCMAKE_EXE_LINKER_FLAGS=-static)
export QUEN_CROSS_PREFIX=$PWD/$build/googletest/prefix
if [ ! -f "$QUEN_CROSS_PREFIX/lib/libgtest.a" ]; then
  cmake -S /usr/src/googletest -B "$build/googletest/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$QUEN_CROSS_PREFIX" >/dev/null
  cmake --build "$build/googletest/build" -j"$(nproc)" >/dev/null
  cmake --install "$build/googletest/build" >/dev/null
fi
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release "${extra[@]}" \
  >/dev/null
cmake --build "$build" -j"$(nproc)"
# Left out, as the emulator changes what they check: a child's address-space limit (qemu-user
# does not hold the program's allocations to it), the exact text of a death by SIGABRT (qemu
# adds a line of its own), the count of the program's threads (qemu runs one of its own) and the
# physical memory (qemu-i386 clamps sysinfo's figures to 32 bits; the test passes when the same
# 32-bit program runs natively).
skip='FrontFatal\.FailedAllocationIsReportedWithStatus254|InternalChecks\.TheProgramPrintsTheCheckAndAborts'
skip+='|FrontThreadCount\..*'
# Also the runs as another user, which start the program from a descriptor of it (the emulator's
# wrapper script cannot be started so), the full tmpfs of a mount namespace of their own, and the
# peak memory of a run (qemu's own memory counts in it).
skip+='|FrontOutputs\.WhereNoTemporaryFileCanBeMadeBesideItTheOldFileIsCopiedOverOnlyOnceWhole'
skip+='|FrontOutputs\.WithoutRoomForTheCopyTheOldFileStaysUntouched'
skip+='|FrontOutputs\.AnArchiveInADirectoryThatCannotBeReadIsStillReplacedByRename'
skip+='|FrontSignals\.PackingWhereNoTemporaryFileCanBeMadeBesideTheArchiveKeepsTheOldOne'
skip+='|FrontMemoryLimit\.TheCapLowersTheThreadCountFirst'
[ "$triple" = i686-linux-gnu ] && skip+='|SystemExports\.MemoryAvailableIsWithinThePhysicalMemory'
ctest --test-dir "$build" -L quick --output-on-failure -j"$(nproc)" -E "^($skip)\$"
