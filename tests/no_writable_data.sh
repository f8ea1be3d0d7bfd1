#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails when the library given ($1) defines writable data: a symbol of type D, d, B or b (data,
# zero-initialised data, function-local statics and their guards, thread-local data) outside
# .data.rel.ro, where constants holding pointers live, read-only once relocated.
set -eu
found=$(nm -f sysv -C "$1" | awk -F'|' '
  { type = $3; gsub(/ /, "", type); section = $7; gsub(/ /, "", section) }
  type ~ /^[DdBb]$/ && section !~ /^\.data\.rel\.ro/ { print }')
if [ -n "$found" ]; then
  echo "writable data in $1:"
  echo "$found"
  exit 1
fi
echo "no writable data in $1"
