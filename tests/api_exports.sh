#!/bin/sh
# SPDX-License-Identifier: MIT
# The shared library exports the functions of quen.h and nothing else. Argument: libquen.so.
set -eu
symbols=$(nm -D --defined-only "$1" | awk '{print $NF}')
others=$(printf '%s\n' "$symbols" | grep -v '^quen_' || true)
if [ -n "$others" ]; then
  echo "exported beside the quen_ functions:"; echo "$others"; exit 1
fi
count=$(printf '%s\n' "$symbols" | grep -c '^quen_')
[ "$count" -ge 30 ] || { echo "only $count quen_ symbols exported"; exit 1; }
echo "$count quen_ symbols, nothing else"
