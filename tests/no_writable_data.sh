#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails when the library given ($1) defines writable data: a symbol of type D, d, B or b (data,
# zero-initialised data, function-local statics and their guards, thread-local data) outside
# .data.rel.ro, where constants holding pointers live, read-only once relocated. The one-byte
# indicators AddressSanitizer adds beside exported constants (__odr_asan.NAME) are its own.
set -eu
found=$(nm -f sysv -C "$1" | awk -F'|' '
  { name = $1; gsub(/ /, "", name); type = $3; gsub(/ /, "", type); section = $7; gsub(/ /, "", section) }
  type ~ /^[DdBb]$/ && section !~ /^\.data\.rel\.ro/ && name !~ /^__odr_asan\./ { print }')
if [ -n "$found" ]; then
  echo "writable data in $1:"
  echo "$found"
  exit 1
fi
echo "no writable data in $1"
