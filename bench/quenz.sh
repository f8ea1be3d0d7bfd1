#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The filter program's benchmark: quenz -c of a file read from a pipe against quen e of the same
# file, quenz -dc (and quenz -d to a file, synced and renamed as quen d's) against quen d of the
# same archive, and tar -I quenz beside tar -I 'xz -T0',
# 'zstd -T0 -19', lbzip2 and 'bzip3 -j N' on one tree. Every command runs once per round, the
# rounds alternate the commands, and the report gives the median wall time of each (and the
# speed of the input's bytes), with the quenz/quen ratios. Every round trip is checked with cmp
# (tar: diff -r). Relies on bench/common.sh, the corpus (bench/corpus.py) when no input is
# given, bash, GNU tar, date +%N and the peers from Debian's packages.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common.sh
. "$ROOT/bench/common.sh"
SIZE=200
RUNS=5
INSTALL=1
INPUT=""
TREE=""
TAR=1
PIN=""
CORPUS=$ROOT/build/bench-corpus
OUT=$ROOT/build/bench-quenz
QUEN=$ROOT/build/quen

usage() {
  cat <<EOF
usage: bench/quenz.sh [--size MB] [--runs N] [--input FILE] [--tree DIR] [--no-tar]
                      [--cpus LIST] [--corpus DIR] [--out DIR] [--quen PATH] [--no-install]
  --size MB     the input's size when it is made from the corpus (default $SIZE)
  --runs N      rounds; the median of each command is reported (default $RUNS)
  --input FILE  this file as the input (default: the corpus files, repeated to --size MB)
  --tree DIR    the tree of the tar rows (default: the corpus directory)
  --no-tar      only the quenz/quen rows
  --cpus LIST   pin every command with taskset -c LIST
  --corpus DIR  where the corpus is built and kept (default build/bench-corpus)
  --out DIR     where the work files and the report go (default build/bench-quenz)
  --quen PATH   the quen program; quenz is taken from the same directory
  --no-install  never call apt-get
EOF
}

while [ $# -gt 0 ]; do
  case $1 in
    --size) SIZE=$2; shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    --input) INPUT=$2; shift 2 ;;
    --tree) TREE=$2; shift 2 ;;
    --no-tar) TAR=0; shift ;;
    --cpus) PIN="taskset -c $2"; shift 2 ;;
    --corpus) CORPUS=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --quen) QUEN=$2; shift 2 ;;
    --no-install) INSTALL=0; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
case $RUNS in ''|*[!0-9]*|0) echo "quenz.sh: --runs needs a positive number" >&2; exit 2 ;; esac

install_missing quenz.sh xz-utils:/usr/bin/xz zstd:/usr/bin/zstd lbzip2:/usr/bin/lbzip2 \
  bzip3:/usr/bin/bzip3 tar:/usr/bin/tar python3:/usr/bin/python3 util-linux:/usr/bin/taskset
find_quen quenz.sh
QUENZ=$(dirname "$QUEN")/quenz
[ -x "$QUENZ" ] || { echo "quenz.sh: $QUENZ is not an executable" >&2; exit 1; }
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
WORK=$OUT/work
rm -rf "$WORK"
mkdir -p "$WORK"

if [ -z "$INPUT" ] || { [ "$TAR" = 1 ] && [ -z "$TREE" ]; }; then
  python3 "$ROOT/bench/corpus.py" "$CORPUS"
  CORPUS=$(cd "$CORPUS" && pwd)
fi
[ -n "$TREE" ] || TREE=$CORPUS
TREE=$(cd "$TREE" && pwd)
if [ -z "$INPUT" ]; then
  # The corpus files in manifest order, repeated until SIZE MiB.
  INPUT=$WORK/input.src
  mapfile -t files < <(awk '{print $1}' "$CORPUS/MANIFEST" | sed "s|^|$CORPUS/|")
  while :; do cat "${files[@]}"; done 2>/dev/null | head -c $((SIZE << 20)) >"$INPUT" || true
fi
ln -sf "$(cd "$(dirname "$INPUT")" && pwd)/$(basename "$INPUT")" "$WORK/in"
BYTES=$(stat -L -c %s "$WORK/in")
THREADS=$(nproc)
echo "quenz.sh: input $BYTES bytes, $RUNS rounds, $THREADS threads"

# name|command, run by bash in $WORK. quen e stores "in"; quen d unpacks it to "_in".
TOOLS=("quenz" "xz -T0" "zstd -T0 -19" "lbzip2" "bzip3 -j $THREADS")
cmds=(
  "quen e|rm -f q.qn; $PIN '$QUEN' e q.qn in </dev/null >/dev/null"
  "quenz -c (pipe)|cat in | $PIN '$QUENZ' -c >z.qn"
  "quen d|rm -f _in; $PIN '$QUEN' d q.qn </dev/null >/dev/null"
  "quenz -dc|$PIN '$QUENZ' -dc q.qn >out.z"
  "quenz -d (file)|$PIN '$QUENZ' -d -f q.qn"
)
if [ "$TAR" = 1 ]; then
  for tool in "${TOOLS[@]}"; do
    t=${tool%% *}
    cmds+=("tar -I '$tool' -c|$PIN tar -I '$tool' -cf t.$t -C '$TREE' .")
    cmds+=("tar -I '$tool' -x|rm -rf x.$t; mkdir x.$t; $PIN tar -I '$tool' -xf t.$t -C x.$t")
  done
fi
PATH="$(dirname "$QUENZ"):$PATH"
export PATH

declare -A times
cd "$WORK"
for round in $(seq "$RUNS"); do
  for entry in "${cmds[@]}"; do
    name=${entry%%|*}
    start=$(date +%s%N)
    bash -c "${entry#*|}"
    end=$(date +%s%N)
    times[$name]="${times[$name]:-} $(( (end - start) / 1000000 ))"
  done
  echo "quenz.sh: round $round done"
done
cmp in _in
cmp in out.z
cmp in q
"$QUENZ" -dc z.qn | cmp - in
if [ "$TAR" = 1 ]; then
  for tool in "${TOOLS[@]}"; do diff -r "$TREE" "x.${tool%% *}" >/dev/null; done
fi

median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ms() { printf '%s' "${times[$1]}" | median; }
speed() { awk -v b="$2" -v t="$1" 'BEGIN {printf "%.1f", b / 1e6 / (t / 1000)}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", b / a}'; }
TREE_BYTES=$(du -sb "$TREE" | cut -f1)
{
  echo "# quenz beside quen and tar's peers"
  echo
  machine_lines
  echo "input: $BYTES bytes; tree: $TREE_BYTES bytes; $RUNS alternated rounds, medians;" \
       "threads: every usable core (${PIN:-not pinned})"
  echo
  echo "| command | median ms | MB/s of the input | output bytes | speed vs quen |"
  echo "|---|---|---|---|---|"
  e=$(ms "quen e"); z=$(ms "quenz -c (pipe)"); d=$(ms "quen d"); dz=$(ms "quenz -dc")
  echo "| quen e | $e | $(speed "$e" "$BYTES") | $(stat -c %s q.qn) | 1 |"
  echo "| cat \| quenz -c | $z | $(speed "$z" "$BYTES") | $(stat -c %s z.qn) |" \
       "$(ratio "$z" "$e")x |"
  echo "| quen d | $d | $(speed "$d" "$BYTES") | $BYTES | 1 |"
  echo "| quenz -dc | $dz | $(speed "$dz" "$BYTES") | $BYTES | $(ratio "$dz" "$d")x |"
  df=$(ms "quenz -d (file)")
  echo "| quenz -d (file, synced) | $df | $(speed "$df" "$BYTES") | $BYTES | $(ratio "$df" "$d")x |"
  if [ "$TAR" = 1 ]; then
    echo
    echo "| tar -I | create ms | MB/s | extract ms | MB/s | archive bytes |"
    echo "|---|---|---|---|---|---|"
    for tool in "${TOOLS[@]}"; do
      c=$(ms "tar -I '$tool' -c"); x=$(ms "tar -I '$tool' -x")
      echo "| $tool | $c | $(speed "$c" "$TREE_BYTES") | $x | $(speed "$x" "$TREE_BYTES") |" \
           "$(stat -c %s "t.${tool%% *}") |"
    done
  fi
} >"$OUT/quenz.md"
cat "$OUT/quenz.md"
