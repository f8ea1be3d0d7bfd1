#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Peak memory benchmark: quen's peak resident memory (GNU time's maximum RSS) packing and then
# unpacking at every block size and thread count asked for, beside the bound the README and
# quen(1) state: the library's quen_encoder_memory_threads / quen_decoder_memory_threads figure,
# the program's buffers (256 KiB packing, 768 KiB unpacking) and 3 MiB for its code and C
# library. Each run packs a prefix of the input of three blocks a thread (the whole input at
# most), so that every worker has blocks. The input is the benchmark corpus as one tar
# (bench/corpus.py), or --input FILE; a second row at -b4m on all threads packs it split into
# 7 MB files, where later files are coded ahead and their bytes held. Relies on GNU time, a C
# compiler and the build's libquen.a for the figures.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common.sh
. "$ROOT/bench/common.sh"
INSTALL=1
CORPUS=$ROOT/build/bench-corpus
OUT=$ROOT/build/bench-results/memory.md
QUEN=$ROOT/build/quen
INPUT=""
TMP=${TMPDIR:-/tmp}
BLOCKS="1 4 16 64"
THREADS=""

usage() {
  cat <<EOF
usage: bench/memory.sh [--input FILE] [--blocks "MiB ..."] [--threads "N ... all"]
                       [--corpus DIR] [--out FILE] [--quen PATH] [--no-install]
  --input FILE    the file to pack (default: a tar of the benchmark corpus)
  --blocks LIST   block sizes in MiB (default: $BLOCKS)
  --threads LIST  thread counts (default: 1 2 4 8 below the number of usable cores, and all)
  --out FILE      the markdown table (default build/bench-results/memory.md)
EOF
}

while [ $# -gt 0 ]; do
  case $1 in
    --input) INPUT=$2; shift 2 ;;
    --blocks) BLOCKS=$2; shift 2 ;;
    --threads) THREADS=$2; shift 2 ;;
    --corpus) CORPUS=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --quen) QUEN=$2; shift 2 ;;
    --no-install) INSTALL=0; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

install_missing memory time:/usr/bin/time gcc:/usr/bin/cc python3:/usr/bin/python3 tar:/usr/bin/tar
find_quen memory
BUILD=$(dirname "$QUEN")
[ -f "$BUILD/libquen.a" ] || { echo "memory: no $BUILD/libquen.a for the figures" >&2; exit 1; }
ALL=$(nproc)
if [ -z "$THREADS" ]; then
  for n in 1 2 4 8; do [ "$n" -lt "$ALL" ] && THREADS="$THREADS $n"; done
  THREADS="$THREADS all"
fi
THREADS=$(for n in $THREADS; do [ "$n" = all ] && n=$ALL; echo "$n"; done | sort -nu | tr '\n' ' ')

WORK=$(mktemp -d "$TMP/quen-memory.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
if [ -z "$INPUT" ]; then
  python3 "$ROOT/bench/corpus.py" "$CORPUS"
  SET=$(awk -F'\t' '!/^#/ && NF {print $1}' "$CORPUS/MANIFEST" | tr '\n' ' ')
  # shellcheck disable=SC2086
  tar -cf "$WORK/input" -C "$CORPUS" --sort=name --mtime=@0 --owner=0 --group=0 \
    --numeric-owner --mode=u=rw,go=r --format=gnu $SET
  INPUT=$WORK/input
fi
SIZE=$(stat -c %s "$INPUT")

# The library's figures: "pack unpack" bytes for a block size and a thread count.
cat >"$WORK/figures.c" <<'EOF'
#include <stdio.h>
#include <stdlib.h>
#include "quen.h"
int main(int argc, char** argv) {
  unsigned block = (unsigned)strtoul(argv[1], NULL, 10), threads = (unsigned)atoi(argv[2]);
  (void)argc;
  /* QUEN_THREADS=N runs N workers from 2 on, none at 1, in both directions. */
  unsigned workers = threads > 1 ? threads : 0;
  printf("%zu %zu\n", quen_encoder_memory_threads(block, workers),
         quen_decoder_memory_threads(block, workers));
  return 0;
}
EOF
cc -O1 -I"$ROOT/include" "$WORK/figures.c" "$BUILD/libquen.a" -lstdc++ -lpthread -lm \
  -o "$WORK/figures"

# peak KIND N ARGS...: runs quen in $WORK/run with N threads and prints its maximum RSS in KiB.
peak() {
  local n=$1; shift
  (cd "$WORK/run" && QUEN_THREADS=$n /usr/bin/time -f %M -o "$WORK/rss" "$QUEN" "$@" \
    </dev/null >/dev/null) || echo "memory: quen $* on $n threads failed" >&2
  cat "$WORK/rss"
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

mkdir -p "$(dirname "$OUT")"
{
  machine_lines
  version_line quen
  echo "input: $INPUT ($SIZE bytes)"
  echo
  echo "| Block | Threads | Input bytes | Packing peak MiB | Bound | Unpacking peak MiB | Bound |"
  echo "|---|---|---|---|---|---|---|"
  for b in $BLOCKS; do
    for n in $THREADS; do
      bytes=$(( (n < 2 ? 2 : n) * b * 3 * 1048576 ))
      [ "$bytes" -gt "$SIZE" ] && bytes=$SIZE
      rm -rf "$WORK/run" && mkdir "$WORK/run"
      head -c "$bytes" "$INPUT" >"$WORK/run/in"
      read -r fp fu < <("$WORK/figures" $((b << 20)) "$n")
      pp=$(peak "$n" e "-b${b}m" a.q in)
      rm -f "$WORK/run/in"
      up=$(peak "$n" d a.q)
      echo "| ${b}m | $n | $bytes | $(mib "$pp") | $(mib $(( (fp >> 10) + 256 + 3072 ))) |" \
        "$(mib "$up") | $(mib $(( (fu >> 10) + 768 + 3072 ))) |"
    done
  done
  # Many files: later files coded ahead on idle workers, their coded bytes held for their turn.
  rm -rf "$WORK/run" && mkdir "$WORK/run"
  (cd "$WORK/run" && split -b 7000000 -a 3 "$INPUT" part)
  count=$(ls "$WORK/run" | wc -l)
  if [ "$count" -le 255 ]; then
    read -r fp fu < <("$WORK/figures" $((4 << 20)) "$ALL")
    # shellcheck disable=SC2046
    pp=$(peak "$ALL" e -b4m a.q $(cd "$WORK/run" && ls part*))
    echo
    echo "$count files of 7 MB at -b4m on $ALL threads: packing peak $(mib "$pp") MiB," \
      "bound $(mib $(( (fp >> 10) + 256 + 3072 ))) MiB"
  fi
} | tee "$OUT"
