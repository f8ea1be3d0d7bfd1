#!/bin/sh
# SPDX-License-Identifier: MIT
# The shared library exports the functions of quen.h and nothing else, each under the version
# node that tests/api_symbols.txt names for it: a function declared in quen.h but missing from
# the version script is not exported, one exported under another node than listed, or not listed,
# fails. Arguments: libquen.so, api_symbols.txt, quen.h; $OBJDUMP names objdump (binutils) for another processor.
set -eu
lib=$1 list=$2 header=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Defined dynamic symbols as "name node" (objdump -T: ... section size node name); the nodes'
# own *ABS* entries are left out.
"${OBJDUMP:-objdump}" -T "$lib" | awk '$0 ~ / DF | DO / && $0 !~ /\*UND\*|\*ABS\*/ { print $NF, $(NF-1) }' |
  sort > "$tmp/exported"
others=$(awk '$1 !~ /^quen_/' "$tmp/exported")
if [ -n "$others" ]; then
  echo "exported beside the quen_ functions:"; echo "$others"; exit 1
fi
grep -v '^#' "$list" | sort > "$tmp/listed"
if ! diff "$tmp/listed" "$tmp/exported" > "$tmp/diff"; then
  echo "exported functions and nodes (>) differ from $list (<):"; cat "$tmp/diff"; exit 1
fi
grep '^QUEN_API' "$header" | grep -oE 'quen_[a-z0-9_]+ *\(' | sed 's/ *(//' | sort -u > "$tmp/declared"
awk '{ print $1 }' "$tmp/listed" > "$tmp/names"
if ! diff "$tmp/declared" "$tmp/names" > "$tmp/diff"; then
  echo "functions declared in quen.h (<) differ from $list (>):"; cat "$tmp/diff"; exit 1
fi
echo "$(wc -l < "$tmp/exported") quen_ functions, each under its listed node, nothing else"
