#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the unpacker fuzz target (libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer)
# with clang through CMake into build-fuzz/unpack_fuzzer; the target compiles the library's own
# source list. Extra arguments go to CMake's configure step (for example -DQUEN_PORTABLE=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
CXX=${CXX:-clang++} cmake -S . -B build-fuzz -DQUEN_FUZZ=ON -DQUEN_TESTS=OFF -DQUEN_BENCH=OFF \
  -DQUEN_STATIC=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target unpack_fuzzer archive_reader_fuzzer stream_decoder_fuzzer round_trip_fuzzer \
  threaded_streaming_fuzzer pull_threads_fuzzer
echo "build-fuzz/unpack_fuzzer and the API targets build-fuzz/*_fuzzer"
