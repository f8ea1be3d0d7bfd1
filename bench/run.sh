#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-program benchmark: quen against bzip2, bzip3, xz, zstd and gzip, each on one thread.
# Builds the corpus (bench/corpus.py), times packing and unpacking of every corpus file with
# hyperfine (median of --runs runs, taken in interleaved rounds) under GNU time (median peak RSS
# of the same runs), checks every round trip with cmp, and writes a markdown report and a gnuplot
# picture (bench/report.py, bench/plot.gp). As root on a fresh Debian machine it installs what it
# needs.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common.sh
. "$ROOT/bench/common.sh"
# Every program runs on one thread here, quen too (unset, QUEN_THREADS means every usable core).
export QUEN_THREADS=1
RUNS=3
QUICK=0
INSTALL=1
CORPUS=$ROOT/build/bench-corpus
OUT=$ROOT/build/bench-results
QUEN=$ROOT/build/quen
PROGRAMS="quen bzip2 bzip3 xz zstd gzip"
ALL_FILES="linux-c elf-tar man-text words one-byte period-7 rep-1000 random"
QUICK_FILES="man-text words one-byte period-7 rep-1000 random"
FILES=""

# bench/run.sh --cores [OPTIONS]: the all-cores benchmark, bench/cores.sh, with its own options.
if [ "${1:-}" = --cores ]; then
  shift
  exec "$ROOT/bench/cores.sh" "$@"
fi

usage() {
  cat <<EOF
usage: bench/run.sh --cores [OPTIONS]   (the all-cores benchmark; --cores --help lists them)
       bench/run.sh [--runs N] [--quick] [--files "F ..."] [--programs "P ..."]
                    [--corpus DIR] [--out DIR] [--quen PATH] [--no-install]
  --runs N        timed runs per command, the median is reported (default $RUNS)
  --quick         only the smaller files: $QUICK_FILES
  --files LIST    these corpus files only (from: $ALL_FILES)
  --programs LIST these programs only (from: $PROGRAMS)
  --corpus DIR    where the corpus is built and kept (default build/bench-corpus)
  --out DIR       where the results go (default build/bench-results)
  --quen PATH     the quen binary (default build/quen, built with ./build.sh when missing)
  --no-install    never call apt-get
EOF
}

while [ $# -gt 0 ]; do
  case $1 in
    --runs) RUNS=$2; shift 2 ;;
    --quick) QUICK=1; shift ;;
    --files) FILES=$2; shift 2 ;;
    --programs) PROGRAMS=$2; shift 2 ;;
    --corpus) CORPUS=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --quen) QUEN=$2; shift 2 ;;
    --no-install) INSTALL=0; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
case $RUNS in ''|*[!0-9]*|0) echo "run.sh: --runs needs a positive number" >&2; exit 2 ;; esac
if [ -z "$FILES" ]; then
  if [ $QUICK = 1 ]; then FILES=$QUICK_FILES; else FILES=$ALL_FILES; fi
fi
for f in $FILES; do
  case " $ALL_FILES " in *" $f "*) ;; *) echo "run.sh: unknown file $f" >&2; exit 2 ;; esac
done
for p in $PROGRAMS; do
  case " quen bzip2 bzip3 xz zstd gzip " in
    *" $p "*) ;;
    *) echo "run.sh: unknown program $p" >&2; exit 2 ;;
  esac
done

# Debian packages: what each one gives us, tested by a file it installs.
install_missing run.sh bzip2:/usr/bin/bzip2 bzip3:/usr/bin/bzip3 xz-utils:/usr/bin/xz zstd:/usr/bin/zstd \
      gzip:/usr/bin/gzip hyperfine:/usr/bin/hyperfine time:/usr/bin/time \
      gnuplot-nox:/usr/bin/gnuplot \
      linux-source-6.1:/usr/src/linux-source-6.1.tar.xz wamerican:/usr/share/dict/american-english \
      manpages:/usr/share/man/man2/open.2.gz manpages-dev:/usr/share/man/man3/printf.3.gz \
      python3:/usr/bin/python3 tar:/usr/bin/tar
command -v gnuplot >/dev/null || { echo "run.sh: gnuplot is missing" >&2; exit 1; }

find_quen run.sh

python3 "$ROOT/bench/corpus.py" "$CORPUS"
CORPUS=$(cd "$CORPUS" && pwd)
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
RAW=$OUT/raw
WORK=$OUT/work
rm -rf "$RAW" "$WORK"
mkdir -p "$RAW" "$WORK"

# The commands, run by hyperfine's shell in $WORK, where "in" is the corpus file (hard link).
# Each is wrapped in GNU time, which appends the peak RSS (KiB) of every run to one file per
# command. quen stores the name "in" and unpacks it to "_in"; its archive is removed before
# packing so that quen never stops to ask about overwriting it, and its standard input is
# /dev/null so that an error never waits for a key.
packed_name() { case $1 in quen) echo in.quen ;; bzip2) echo in.bz2 ;; bzip3) echo in.bz3 ;;
  xz) echo in.xz ;; zstd) echo in.zst ;; gzip) echo in.gz ;; esac; }
unpacked_name() { case $1 in quen) echo _in ;; *) echo "out.$1" ;; esac; }
pack_cmd() {
  local t="/usr/bin/time -f %M -a -o $RAW/$2.$1.pack.rss" a
  a=$(packed_name "$1")
  case $1 in
    quen) echo "rm -f $a; $t '$QUEN' e $a in </dev/null >/dev/null" ;;
    bzip2) echo "$t bzip2 -9 -c in >$a" ;;
    bzip3) echo "$t bzip3 -e -b 4 -j 1 -c in >$a" ;;
    xz) echo "$t xz -9 -T1 -c in >$a" ;;
    zstd) echo "$t zstd -19 -T1 -q -c in >$a" ;;
    gzip) echo "$t gzip -9 -c in >$a" ;;
  esac
}
unpack_cmd() {
  local t="/usr/bin/time -f %M -a -o $RAW/$2.$1.unpack.rss" a o
  a=$(packed_name "$1"); o=$(unpacked_name "$1")
  case $1 in
    quen) echo "rm -f $o; $t '$QUEN' d $a </dev/null >/dev/null" ;;
    bzip2) echo "rm -f $o; $t bzip2 -d -c $a >$o" ;;
    bzip3) echo "rm -f $o; $t bzip3 -d -j 1 -c $a >$o" ;;
    xz) echo "rm -f $o; $t xz -d -T1 -c $a >$o" ;;
    zstd) echo "rm -f $o; $t zstd -d -q -c $a >$o" ;;
    gzip) echo "rm -f $o; $t gzip -d -c $a >$o" ;;
  esac
}

{
  machine_lines
  echo "runs: $RUNS"
  for p in $PROGRAMS; do version_line "$p"; done
} >"$RAW/info.txt"

started=$(date +%s)
cd "$WORK"
for f in $FILES; do
  echo "run.sh: $f ($(stat -c %s "$CORPUS/$f") bytes)"
  rm -f ./* 2>/dev/null || true
  ln "$CORPUS/$f" in 2>/dev/null || cp "$CORPUS/$f" in  # zstd would skip a symbolic link
  # The runs go in rounds: every round packs once with every program, one after another, then
  # unpacks once with each. A program's runs are thus spread over the whole time spent on the
  # file, side by side with its peers', so a spell of load on the shared machine falls on all
  # of them alike rather than on the one program that happened to run then.
  for round in $(seq "$RUNS"); do
    for dir in pack unpack; do
      args=()
      for p in $PROGRAMS; do
        if [ $dir = pack ]; then args+=(-n "$p" "$(pack_cmd "$p" "$f")")
        else args+=(-n "$p" "$(unpack_cmd "$p" "$f")"); fi
      done
      hyperfine -i --runs 1 --style basic --export-json "$RAW/$f.$dir.$round.json" "${args[@]}" \
        >>"$RAW/hyperfine.log" 2>&1
    done
  done
  for p in $PROGRAMS; do
    a=$(packed_name "$p"); o=$(unpacked_name "$p")
    size=$(stat -c %s "$a" 2>/dev/null || echo -1)
    if [ -f "$o" ] && cmp -s in "$o"; then ok=ok; else ok=FAIL; fi
    printf '%s\t%s\t%s\t%s\n' "$f" "$p" "$size" "$ok" >>"$RAW/sizes.tsv"
    [ $ok = ok ] || echo "run.sh: round trip of $f through $p FAILED"
  done
done
cd "$ROOT"
rm -rf "$WORK"
echo "run.sh: timed in $(( $(date +%s) - started )) s"

python3 "$ROOT/bench/report.py" --corpus "$CORPUS" --raw "$RAW" --out "$OUT" \
  --files "$FILES" --programs "$PROGRAMS"
rm -f "$OUT/bench.png"
if grep -qv '^#' "$OUT/plot.dat"; then
  gnuplot -e "datafile='$OUT/plot.dat'; outfile='$OUT/bench.png'; titlefile='$OUT/plot.title'" \
    "$ROOT/bench/plot.gp"
  echo "run.sh: results in $OUT/bench.md and $OUT/bench.png"
else
  echo "run.sh: results in $OUT/bench.md (every program failed a round trip: no picture)"
fi
