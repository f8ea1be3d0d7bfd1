#!/usr/bin/env bash
# Builds the unpacker fuzz target with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/unpack_fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build-fuzz
mkdir -p "$out"
srcs=$(find src -name '*.cpp' ! -path src/cli/main.cpp | sort)
clang++ -std=c++17 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc $srcs fuzz/unpack_fuzzer.cpp -o "$out/unpack_fuzzer"
echo "$out/unpack_fuzzer"
