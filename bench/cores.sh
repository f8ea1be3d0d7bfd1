#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# All-cores benchmark, run as `bench/run.sh --cores [options]`: quen at 1, 2, 4, 8 and all
# threads (QUEN_THREADS) beside lbzip2, pbzip2, bzip3, pigz, xz and zstd given the same thread
# counts, every command pinned with taskset to the first N cores this process may use. Inputs:
# the benchmark corpus as one tar, the corpus as separate files, and linux-c (quen only, for its
# unpacking target). Inputs and outputs live on tmpfs; runs go in interleaved rounds under
# hyperfine and GNU time; every round trip is checked with cmp, and quen's archives at every
# thread count are compared with its one-thread archive. Writes a markdown report and a gnuplot
# picture (bench/cores_report.py, bench/cores_plot.gp).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common.sh
. "$ROOT/bench/common.sh"
RUNS=3
INSTALL=1
CORPUS=$ROOT/build/bench-corpus
OUT=$ROOT/build/bench-results/cores
QUEN=$ROOT/build/quen
TMP=/dev/shm
PROGRAMS="quen lbzip2 pbzip2 bzip3 pigz xz zstd"
ALL_PROGRAMS=$PROGRAMS
INPUTS="tar set linux-c"
THREADS=""

usage() {
  cat <<EOF
usage: bench/run.sh --cores [--runs N] [--threads "N ... all"] [--programs "P ..."]
                    [--inputs "I ..."] [--corpus DIR] [--out DIR] [--quen PATH] [--tmp DIR]
                    [--no-install]
  --runs N        timed runs per command, the median is reported (default $RUNS)
  --threads LIST  thread counts (default: 1 2 4 8 below the number of usable cores, and all)
  --programs LIST these programs only (from: $ALL_PROGRAMS)
  --inputs LIST   these inputs only (from: tar set linux-c; linux-c is timed with quen only)
  --corpus DIR    where the corpus is built and kept (default build/bench-corpus)
  --out DIR       where the results go (default build/bench-results/cores)
  --quen PATH     the quen binary (default build/quen, built with ./build.sh when missing)
  --tmp DIR       the tmpfs directory that inputs and outputs are kept in (default /dev/shm)
  --no-install    never call apt-get
EOF
}

while [ $# -gt 0 ]; do
  case $1 in
    --runs) RUNS=$2; shift 2 ;;
    --threads) THREADS=$2; shift 2 ;;
    --programs) PROGRAMS=$2; shift 2 ;;
    --inputs) INPUTS=$2; shift 2 ;;
    --corpus) CORPUS=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --quen) QUEN=$2; shift 2 ;;
    --tmp) TMP=$2; shift 2 ;;
    --no-install) INSTALL=0; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
case $RUNS in ''|*[!0-9]*|0) echo "cores: --runs needs a positive number" >&2; exit 2 ;; esac
for p in $PROGRAMS; do
  case " $ALL_PROGRAMS " in *" $p "*) ;; *) echo "cores: unknown program $p" >&2; exit 2 ;; esac
done
for i in $INPUTS; do
  case $i in tar|set|linux-c) ;; *) echo "cores: unknown input $i" >&2; exit 2 ;; esac
done

# The cores this process may use, in order; a run with N threads is pinned to the first N.
CPUS=()
IFS=, read -ra ranges <<<"$(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status)"
for r in "${ranges[@]}"; do
  if [[ $r == *-* ]]; then
    for ((c = ${r%-*}; c <= ${r#*-}; c++)); do CPUS+=("$c"); done
  else
    CPUS+=("$r")
  fi
done
ALL=${#CPUS[@]}
first_cpus() { local IFS=,; echo "${CPUS[*]:0:$1}"; }
if [ -z "$THREADS" ]; then
  for n in 1 2 4 8; do
    if [ "$n" -lt "$ALL" ]; then THREADS="$THREADS $n"; fi
  done
  THREADS="$THREADS all"
fi
list=""
for n in $THREADS; do
  [ "$n" = all ] && n=$ALL
  case $n in ''|*[!0-9]*|0) echo "cores: bad thread count $n" >&2; exit 2 ;; esac
  [ "$n" -le "$ALL" ] || { echo "cores: $n threads, but only $ALL cores are usable" >&2; exit 2; }
  case " $list " in *" $n "*) ;; *) list="$list $n" ;; esac
done
THREADS=$(echo $list | tr ' ' '\n' | sort -n | tr '\n' ' ')

# Debian packages: what each one gives us, tested by a file it installs.
install_missing cores lbzip2:/usr/bin/lbzip2 pbzip2:/usr/bin/pbzip2 bzip3:/usr/bin/bzip3 \
      pigz:/usr/bin/pigz xz-utils:/usr/bin/xz zstd:/usr/bin/zstd hyperfine:/usr/bin/hyperfine \
      time:/usr/bin/time gnuplot-nox:/usr/bin/gnuplot util-linux:/usr/bin/taskset \
      linux-source-6.1:/usr/src/linux-source-6.1.tar.xz wamerican:/usr/share/dict/american-english \
      manpages:/usr/share/man/man2/open.2.gz manpages-dev:/usr/share/man/man3/printf.3.gz \
      python3:/usr/bin/python3 tar:/usr/bin/tar

find_quen cores
# The coder benchmark built beside quen, for the serial stages' column (none: the column stays empty).
BENCH_CODER=$(dirname "$QUEN")/bench/bench_coder
[ "$(stat -f -c %T "$TMP")" = tmpfs ] || echo "cores: warning: $TMP is not a tmpfs" >&2

python3 "$ROOT/bench/corpus.py" "$CORPUS"
CORPUS=$(cd "$CORPUS" && pwd)
SET=$(awk -F'\t' '!/^#/ && NF {print $1}' "$CORPUS/MANIFEST" | tr '\n' ' ')
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
RAW=$OUT/raw
rm -rf "$RAW"
mkdir -p "$RAW"
WORK=$(mktemp -d "$TMP/quen-cores.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# The inputs, on tmpfs: the tar (sorted names, mtime 0, owner and group 0, fixed modes, so that
# one corpus always gives the same bytes), the corpus files themselves, and linux-c.
mkdir -p "$WORK/src/tar" "$WORK/src/set" "$WORK/src/linux-c"
for f in $SET; do cp "$CORPUS/$f" "$WORK/src/set/$f"; done
cp "$CORPUS/linux-c" "$WORK/src/linux-c/linux-c"
# shellcheck disable=SC2086
tar -cf "$WORK/src/tar/in.tar" -C "$WORK/src/set" --sort=name --mtime=@0 --owner=0 --group=0 \
  --numeric-owner --mode=u=rw,go=r --format=gnu $SET
files_of() { case $1 in tar) echo in.tar ;; set) echo "$SET" ;; linux-c) echo linux-c ;; esac; }
programs_of() {
  if [ "$1" = linux-c ]; then
    case " $PROGRAMS " in *" quen "*) echo quen ;; esac
  else
    echo "$PROGRAMS"
  fi
}
for i in $INPUTS; do
  bytes=0; n=0
  for f in $(files_of "$i"); do bytes=$((bytes + $(stat -c %s "$WORK/src/$i/$f"))); n=$((n + 1)); done
  printf '%s\t%s\t%s\n' "$i" "$bytes" "$n"
done >"$RAW/inputs.tsv"

# The commands of one program with N threads on one input, each run in its own directory of
# hard links to the input files. The peers pack and unpack one file per call, so on the set
# their timed command is a shell loop over the files; quen packs the set in one call. GNU time
# appends "peak-RSS-KiB user-s sys-s" of every run to one file per command; for a loop it sums
# the CPU time of the loop's children and gives the largest child's peak RSS. quen's archive
# and every output are removed before the run (hyperfine --prepare, untimed); quen's standard
# input is /dev/null so that an error never waits for a key, its output kept in quen.*.log.
tflag() { if [ "$1" = "$ALL" ]; then echo -T0; else echo "-T$1"; fi; }  # -T0: all cores
peer_pack() {
  case $1 in
    lbzip2) echo "lbzip2 -9 -n $2 -c $3 >$3.pk" ;;
    pbzip2) echo "pbzip2 -9 -p$2 -c $3 >$3.pk" ;;
    bzip3) echo "bzip3 -e -b 4 -j $2 -c $3 >$3.pk" ;;
    pigz) echo "pigz -9 -p $2 -c $3 >$3.pk" ;;
    xz) echo "xz -9 $(tflag "$2") -c $3 >$3.pk" ;;
    zstd) echo "zstd -19 $(tflag "$2") -q -c $3 >$3.pk" ;;
  esac
}
peer_unpack() {
  case $1 in
    lbzip2) echo "lbzip2 -d -n $2 -c $3.pk >out.$3" ;;
    pbzip2) echo "pbzip2 -d -p$2 -c $3.pk >out.$3" ;;
    bzip3) echo "bzip3 -d -j $2 -c $3.pk >out.$3" ;;
    pigz) echo "pigz -d -p $2 -c $3.pk >out.$3" ;;
    xz) echo "xz -d $(tflag "$2") -c $3.pk >out.$3" ;;
    zstd) echo "zstd -d -q -c $3.pk >out.$3" ;;  # zstd unpacks on one thread
  esac
}
dir_of() { echo "$WORK/run/$1/$2.$3"; }
command_of() {  # input program threads pack|unpack
  local i=$1 p=$2 n=$3 d f files body
  d=$(dir_of "$i" "$p" "$n"); files=$(files_of "$i")
  local pin="taskset -c $(first_cpus "$n")"
  local gt="/usr/bin/time -f '%M %U %S' -a -o $RAW/$i.$p.$n.$4.time"
  if [ "$p" = quen ]; then
    if [ "$4" = pack ]; then
      echo "cd $d && QUEN_THREADS=$n $pin $gt '$QUEN' e a.quen $files </dev/null >quen.pack.log 2>&1"
    else
      echo "cd $d && QUEN_THREADS=$n $pin $gt '$QUEN' d a.quen </dev/null >quen.unpack.log 2>&1"
    fi
    return
  fi
  body=""
  for f in $files; do
    if [ "$4" = pack ]; then body="$body$(peer_pack "$p" "$n" "$f"); "
    else body="$body$(peer_unpack "$p" "$n" "$f"); "; fi
  done
  if [ "$(echo $files | wc -w)" = 1 ]; then
    echo "cd $d && $pin $gt ${body%; }"
  else
    echo "cd $d && $pin $gt sh -c '${body%; }'"
  fi
}
prepare_of() {
  local d; d=$(dir_of "$1" "$2" "$3")
  if [ "$4" = pack ]; then echo "rm -f $d/a.quen $d/*.pk"; else echo "rm -f $d/_* $d/out.*"; fi
}
# The round trip of one command: every unpacked file equals its input.
round_trip_ok() {
  local d f o; d=$(dir_of "$1" "$2" "$3")
  for f in $(files_of "$1"); do
    if [ "$2" = quen ]; then o=_$f; else o=out.$f; fi
    cmp -s "$d/$f" "$d/$o" || return 1
  done
}
packed_bytes() {
  local d f s=0; d=$(dir_of "$1" "$2" "$3")
  if [ "$2" = quen ]; then stat -c %s "$d/a.quen" 2>/dev/null || echo -1; return; fi
  for f in $(files_of "$1"); do
    [ -f "$d/$f.pk" ] || { echo -1; return; }
    s=$((s + $(stat -c %s "$d/$f.pk")))
  done
  echo $s
}

{
  machine_lines
  echo "usable cores: $ALL ($(first_cpus "$ALL")); N threads run on the first N of them"
  echo "cgroup cpu.max: $(cat /sys/fs/cgroup/cpu.max 2>/dev/null || echo none)"
  echo "runs: $RUNS; threads: $THREADS; tmpfs: $TMP"
  echo "tar: $(stat -c %s "$WORK/src/tar/in.tar") bytes, sha256 $(sha256sum "$WORK/src/tar/in.tar" | cut -d' ' -f1)"
  echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  for p in $PROGRAMS; do version_line "$p"; done
} >"$RAW/info.txt"

started=$(date +%s)
declare -A FAILED SAME
for i in $INPUTS; do
  progs=$(programs_of "$i")
  [ -n "$progs" ] || continue
  echo "cores: $i ($(awk -F'\t' -v i="$i" '$1 == i {print $2}' "$RAW/inputs.tsv") bytes)"
  for n in $THREADS; do
    for p in $progs; do
      d=$(dir_of "$i" "$p" "$n")
      mkdir -p "$d"
      for f in $(files_of "$i"); do ln "$WORK/src/$i/$f" "$d/$f"; done
    done
  done
  # Every round packs once with every (program, threads) in turn, then unpacks once with each,
  # so that a spell of load on the shared machine falls on all of them alike.
  for round in $(seq "$RUNS"); do
    for dir in pack unpack; do
      args=()
      for n in $THREADS; do
        for p in $progs; do
          args+=(--prepare "$(prepare_of "$i" "$p" "$n" $dir)" -n "$p.$n"
                 "$(command_of "$i" "$p" "$n" $dir)")
        done
      done
      hyperfine -i --runs 1 --style basic --export-json "$RAW/$i.$dir.$round.json" "${args[@]}" \
        >>"$RAW/hyperfine.log" 2>&1
    done
    for n in $THREADS; do
      for p in $progs; do
        if ! round_trip_ok "$i" "$p" "$n"; then
          [ -n "${FAILED[$i.$p.$n]:-}" ] || echo "cores: round trip of $i through $p, $n threads, FAILED"
          FAILED[$i.$p.$n]=1
        fi
        if [ "$p" = quen ]; then
          first=$(echo $THREADS | cut -d' ' -f1)
          cmp -s "$(dir_of "$i" quen "$first")/a.quen" "$(dir_of "$i" quen "$n")/a.quen" ||
            SAME[$i.$n]=DIFFERENT
          d=$(dir_of "$i" quen "$n")
          cat "$d/quen.pack.log" >>"$RAW/$i.quen.$n.pack.log" 2>/dev/null || true
          cat "$d/quen.unpack.log" >>"$RAW/$i.quen.$n.unpack.log" 2>/dev/null || true
        fi
      done
    done
    echo "cores: $i, round $round of $RUNS done at $(( $(date +%s) - started )) s"
  done
  for n in $THREADS; do
    for p in $progs; do
      if [ -n "${FAILED[$i.$p.$n]:-}" ]; then ok=FAIL; else ok=ok; fi
      printf '%s\t%s\t%s\t%s\t%s\n' "$i" "$p" "$n" "$(packed_bytes "$i" "$p" "$n")" $ok \
        >>"$RAW/sizes.tsv"
      if [ "$p" = quen ]; then
        printf '%s\t%s\t%s\n' "$i" "$n" "${SAME[$i.$n]:-same}" >>"$RAW/identical.tsv"
      fi
    done
  done
  rm -rf "$WORK/run/$i"
  # The serial stages' own speed on the same input (the same for every thread count): packing's
  # in the library's pipeline (two workers and the caller's thread, on up to three cores) and
  # unpacking's decoding (bench_coder -s).
  if [ -x "$BENCH_CODER" ] && [ -n "$(programs_of "$i" | grep -w quen)" ]; then
    (cd "$WORK/src/$i" && taskset -c "$(first_cpus $((ALL < 3 ? ALL : 3)))" "$BENCH_CODER" -s \
      $(files_of "$i")) \
      >"$RAW/$i.serial.log" 2>&1 || echo "cores: bench_coder -s on $i failed" >&2
  fi
done
elapsed=$(( $(date +%s) - started ))
{
  echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "timed in: $elapsed s"
} >>"$RAW/info.txt"
echo "cores: timed in $elapsed s"

python3 "$ROOT/bench/cores_report.py" --raw "$RAW" --out "$OUT" --inputs "$INPUTS" \
  --programs "$PROGRAMS" --threads "$THREADS" --all "$ALL"
rm -f "$OUT/cores.png"
if [ -s "$OUT/cores-plot.inputs" ] && grep -qv '^#' "$OUT/cores-plot.dat" &&
    gnuplot -e "datafile='$OUT/cores-plot.dat'; outfile='$OUT/cores.png'; \
      titlefile='$OUT/cores-plot.title'; nprog=$(grep -c '^# program' "$OUT/cores-plot.dat"); \
      withquen=$(grep -c '^# program quen$' "$OUT/cores-plot.dat"); allcores=$ALL; \
      inputs='$(cat "$OUT/cores-plot.inputs")'" "$ROOT/bench/cores_plot.gp"; then
  echo "cores: results in $OUT/cores.md and $OUT/cores.png"
else
  rm -f "$OUT/cores.png"
  echo "cores: results in $OUT/cores.md (no picture: only linux-c ran, or nothing to plot)"
fi
