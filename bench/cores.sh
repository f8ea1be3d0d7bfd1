#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# All-cores benchmark, run as `bench/run.sh --cores [options]`: quen at 1, 2, 4, 8 and all
# threads (QUEN_THREADS) beside lbzip2, pbzip2, bzip3, pigz, xz (-9 and -3) and zstd (-19 and -3)
# given the same thread counts (-T0 for all cores), every command pinned with taskset to the
# first N cores this process may use. Inputs: the benchmark corpus as one tar, the corpus as
# separate files (the peers through a tar pipe, as users run them), linux-c (quen only, for its
# unpacking target) and many small files on tmpfs and on the disk (quen beside tar -x). Inputs
# and outputs live on tmpfs unless said otherwise; runs go in interleaved rounds under hyperfine
# and GNU time; every round trip is checked with cmp, and quen's archives at every thread count
# are compared with its one-thread archive. Writes a markdown report and a gnuplot picture
# (bench/cores_report.py, bench/cores_plot.gp); the decoding's rate and its time and cycles a
# number come from bench_coder -s. With --before REV it also builds quen and bench_coder of that
# commit (git archive into build/bench-before/, Release) and times it beside this build as the
# program "before", in the same rounds, for a table of this build's unpacking against it.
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
DISK=$ROOT/build/bench-disk
PROGRAMS="quen lbzip2 pbzip2 bzip3 pigz xz xz3 zstd zstd3"
ALL_PROGRAMS=$PROGRAMS
INPUTS="tar set linux-c small small-disk"
ALL_INPUTS=$INPUTS
THREADS=""
SMALL=20000
QUICK=0
BEFORE=""
FULL=0

usage() {
  cat <<EOF
usage: bench/run.sh --cores [--runs N] [--threads "N ... all"] [--programs "P ..."]
                    [--inputs "I ..."] [--small N] [--quick] [--corpus DIR] [--out DIR]
                    [--quen PATH] [--tmp DIR] [--disk DIR] [--before REV] [--full]
                    [--no-install]
  --runs N        timed runs per command, the median is reported (default $RUNS)
  --threads LIST  thread counts (default: 1 2 4 8 below the number of usable cores, and all)
  --programs LIST these programs only (from: $ALL_PROGRAMS; xz3 and zstd3 are xz -3, zstd -3)
  --inputs LIST   these inputs only (from: $ALL_INPUTS; linux-c is timed with
                  quen only, small (tmpfs) and small-disk (--disk) with quen and tar -x)
  --small N       small files in the small-files inputs (default $SMALL)
  --quick         a check of the script: one run, 1 thread and all, 1000 small files, the
                  peers at their fast levels only (xz3, zstd3 and the bzip2 family)
  --corpus DIR    where the corpus is built and kept (default build/bench-corpus)
  --out DIR       where the results go (default build/bench-results/cores)
  --quen PATH     the quen binary (default build/quen, built with ./build.sh when missing)
  --tmp DIR       the tmpfs directory that inputs and outputs are kept in (default /dev/shm)
  --disk DIR      a directory on a disk (ext4) for small-disk (default build/bench-disk)
  --before REV    also build quen and bench_coder of commit REV (Release, cached in
                  build/bench-before/) and time it beside this build as the program "before"
  --full          every program at every thread count, packing in every round (by default
                  the peers run at the fewest and most threads, xz -9 and zstd -19 at the
                  most only, the build before on small-disk at the fewest and most, and xz -9,
                  zstd -19 and the small files pack in the first round only)
  --no-install    never call apt-get
EOF
}

while [ $# -gt 0 ]; do
  case $1 in
    --runs) RUNS=$2; shift 2 ;;
    --threads) THREADS=$2; shift 2 ;;
    --programs) PROGRAMS=$2; shift 2 ;;
    --inputs) INPUTS=$2; shift 2 ;;
    --small) SMALL=$2; shift 2 ;;
    --quick) QUICK=1; shift ;;
    --disk) DISK=$2; shift 2 ;;
    --corpus) CORPUS=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --quen) QUEN=$2; shift 2 ;;
    --tmp) TMP=$2; shift 2 ;;
    --before) BEFORE=$2; shift 2 ;;
    --full) FULL=1; shift ;;
    --no-install) INSTALL=0; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
if [ $QUICK = 1 ]; then
  RUNS=1; SMALL=1000
  [ -n "$THREADS" ] || THREADS="1 all"
  PROGRAMS=$(echo " $PROGRAMS " | sed 's/ xz / /; s/ zstd / /' | xargs)
fi
case $RUNS in ''|*[!0-9]*|0) echo "cores: --runs needs a positive number" >&2; exit 2 ;; esac
case $SMALL in ''|*[!0-9]*|0) echo "cores: --small needs a positive number" >&2; exit 2 ;; esac
for p in $PROGRAMS; do
  case " $ALL_PROGRAMS " in *" $p "*) ;; *) echo "cores: unknown program $p" >&2; exit 2 ;; esac
done
# The build before runs right after quen, wherever quen runs.
if [ -n "$BEFORE" ]; then
  case " $PROGRAMS " in
    *" quen "*) PROGRAMS=$(echo " $PROGRAMS " | sed 's/ quen / quen before /' | xargs) ;;
    *) echo "cores: --before needs quen among the programs" >&2; exit 2 ;;
  esac
fi
for i in $INPUTS; do
  case " $ALL_INPUTS " in *" $i "*) ;; *) echo "cores: unknown input $i" >&2; exit 2 ;; esac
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

# The default build is brought up to date first (quen, and bench_coder where the benchmarks are
# configured), so that a tree merged since its last build is the one measured.
# Builds use at most 8 jobs: the machine may be shared.
jobs=$(nproc); [ "$jobs" -le 8 ] || jobs=8
if [ "$QUEN" = "$ROOT/build/quen" ] && [ -f "$ROOT/build/CMakeCache.txt" ]; then
  targets=quen; grep -q '^QUEN_BENCH:BOOL=ON' "$ROOT/build/CMakeCache.txt" && targets="quen bench_coder"
  # shellcheck disable=SC2086
  cmake --build "$ROOT/build" -j"$jobs" --target $targets >/dev/null ||
    { echo "cores: building $targets in $ROOT/build failed" >&2; exit 1; }
fi
find_quen cores
# The coder benchmark built beside quen, for the serial stages' column (none: the column stays empty).
BENCH_CODER=$(dirname "$QUEN")/bench/bench_coder
# The build before: the commit's tree from git archive, configured and built Release in a scratch
# folder of its own (quen and bench_coder only), reused while its stamp names the same commit.
QUEN_BEFORE=""; BENCH_CODER_BEFORE=""; BEFORE_NAME=""
if [ -n "$BEFORE" ]; then
  before_hash=$(git -C "$ROOT" rev-parse --verify -q "$BEFORE^{commit}") ||
    { echo "cores: --before $BEFORE is no commit of $ROOT" >&2; exit 2; }
  BEFORE_NAME=$(git -C "$ROOT" rev-parse --short "$before_hash")
  bdir=$ROOT/build/bench-before/$before_hash
  if [ "$(cat "$bdir/built" 2>/dev/null)" != "$before_hash" ] || [ ! -x "$bdir/build/quen" ] ||
      [ ! -x "$bdir/build/bench/bench_coder" ]; then
    echo "cores: building $BEFORE_NAME in $bdir"
    rm -rf "$bdir"
    mkdir -p "$bdir/src"
    git -C "$ROOT" archive "$before_hash" | tar -x -C "$bdir/src"
    (cmake -S "$bdir/src" -B "$bdir/build" -DCMAKE_BUILD_TYPE=Release -DQUEN_BENCH=ON \
       -DBUILD_TESTING=OFF && cmake --build "$bdir/build" -j"$jobs" --target quen bench_coder) \
      >"$bdir/build.log" 2>&1 || { echo "cores: building $BEFORE_NAME failed, see $bdir/build.log" >&2; exit 1; }
    echo "$before_hash" >"$bdir/built"
  fi
  QUEN_BEFORE=$bdir/build/quen
  BENCH_CODER_BEFORE=$bdir/build/bench/bench_coder
fi
is_quen() { [ "$1" = quen ] || [ "$1" = before ]; }
quen_of() { if [ "$1" = before ]; then echo "$QUEN_BEFORE"; else echo "$QUEN"; fi; }
[ "$(stat -f -c %T "$TMP")" = tmpfs ] || echo "cores: warning: $TMP is not a tmpfs" >&2
case " $INPUTS " in
  *" small-disk "*)
    mkdir -p "$DISK"
    DISK=$(cd "$DISK" && pwd)
    [ "$(stat -f -c %T "$DISK")" != tmpfs ] || echo "cores: warning: $DISK is a tmpfs" >&2 ;;
esac

python3 "$ROOT/bench/corpus.py" "$CORPUS"
CORPUS=$(cd "$CORPUS" && pwd)
SET=$(awk -F'\t' '!/^#/ && NF {print $1}' "$CORPUS/MANIFEST" | tr '\n' ' ')
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
RAW=$OUT/raw
rm -rf "$RAW"
mkdir -p "$RAW"
WORK=$(mktemp -d "$TMP/quen-cores.XXXXXX")
DISKWORK=""
trap 'rm -rf "$WORK" ${DISKWORK:+"$DISKWORK"}' EXIT
case " $INPUTS " in *" small-disk "*) DISKWORK=$(mktemp -d "$DISK/quen-cores.XXXXXX") ;; esac

# The inputs, on tmpfs: the tar (sorted names, mtime 0, owner and group 0, fixed modes, so that
# one corpus always gives the same bytes), the corpus files themselves, and linux-c.
# The small files (bench/small_files.py: cut from the tar, in directories of 250) are made once
# on tmpfs and copied to the disk for small-disk.
mkdir -p "$WORK/src/tar" "$WORK/src/set" "$WORK/src/linux-c"
for f in $SET; do cp "$CORPUS/$f" "$WORK/src/set/$f"; done
cp "$CORPUS/linux-c" "$WORK/src/linux-c/linux-c"
# shellcheck disable=SC2086
tar -cf "$WORK/src/tar/in.tar" -C "$WORK/src/set" --sort=name --mtime=@0 --owner=0 --group=0 \
  --numeric-owner --mode=u=rw,go=r --format=gnu $SET
root_of() { if [ "$1" = small-disk ]; then echo "$DISKWORK"; else echo "$WORK"; fi; }
case " $INPUTS " in
  *" small "*|*" small-disk "*)
    python3 "$ROOT/bench/small_files.py" "$WORK/src/tar/in.tar" "$WORK/src/small" "$SMALL"
    SMALL_DIRS=$(cd "$WORK/src/small" && ls | tr '\n' ' ')
    if [ -n "$DISKWORK" ]; then mkdir -p "$DISKWORK/src"; cp -r "$WORK/src/small" "$DISKWORK/src/small-disk"; fi ;;
esac
# The input's names: its files, or for the small files their directories.
files_of() {
  case $1 in tar) echo in.tar ;; set) echo "$SET" ;; linux-c) echo linux-c ;;
    small|small-disk) echo "$SMALL_DIRS" ;; esac
}
small_input() { [ "$1" = small ] || [ "$1" = small-disk ]; }
programs_of() {
  local p out=""
  for p in $PROGRAMS; do
    case $1 in
      linux-c|small|small-disk) if is_quen "$p"; then out="$out $p"; fi ;;
      *) out="$out $p" ;;
    esac
  done
  if small_input "$1"; then case " $PROGRAMS " in *" quen "*) out="$out tar" ;; esac; fi
  echo $out
}
# Whether program $1 runs with $2 threads on input $3. tar -x runs at the fewest threads only (one
# thread whatever the count). Unless --full, so that a run fits in about 20 minutes: the peers run
# at the fewest and the most threads, xz -9 and zstd -19 at the most only (xz -9 puts the tar in
# one block whatever the count; the two took 70% of a run that timed them at every count), and
# the build before unpacks the small files on the disk at the fewest and the most (a sync a file).
FEWEST=$(echo $THREADS | awk '{print $1}')
MOST=$(echo $THREADS | awk '{print $NF}')
runs_at() {
  case $1 in
    tar) [ "$2" = "$FEWEST" ] ;;
    quen) true ;;
    before) [ $FULL = 1 ] || [ "$3" != small-disk ] || [ "$2" = "$FEWEST" ] || [ "$2" = "$MOST" ] ;;
    xz|zstd) [ $FULL = 1 ] || [ "$2" = "$MOST" ] ;;
    *) [ $FULL = 1 ] || [ "$2" = "$FEWEST" ] || [ "$2" = "$MOST" ] ;;
  esac
}
# Whether program $1 packs input $3 in round $2: unless --full, xz -9 and zstd -19 and everything
# on the small files pack in the first round only; their archives stay for the later rounds'
# unpacking (whose times are the targets).
packs_in() {
  [ "$2" = 1 ] || [ $FULL = 1 ] || { [ "$1" != xz ] && [ "$1" != zstd ] && ! small_input "$3"; }
}
for i in $INPUTS; do
  if small_input "$i"; then
    bytes=$(find "$WORK/src/small" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
    n=$(find "$WORK/src/small" -type f | wc -l)
  else
    bytes=0; n=0
    for f in $(files_of "$i"); do bytes=$((bytes + $(stat -c %s "$WORK/src/$i/$f"))); n=$((n + 1)); done
  fi
  printf '%s\t%s\t%s\n' "$i" "$bytes" "$n"
done >"$RAW/inputs.tsv"

# The commands of one program with N threads on one input, each run in its own directory of
# hard links to the input files. A peer packs one file per call: on a single file it reads and
# writes the file, on the set it packs a tar stream (tar cf - FILES | peer >set.tar.pk) and
# unpacks into out/ (peer -d <set.tar.pk | tar xf - -C out), as users run them. quen packs the
# set in one call; the small files, at most 255 to an archive, one archive per directory of 250
# from a script (pack.sh, unpack.sh), and tar -x beside it unpacks one tar of them all. GNU time
# appends "peak-RSS-KiB user-s sys-s" of every run to one file per command, the CPU time of a
# pipe or a loop summed over its children and the largest child's peak RSS. Archives and outputs
# are removed before the run (hyperfine --prepare, untimed); quen's standard input is /dev/null
# so that an error never waits for a key, its output kept in quen.*.log.
tflag() { if [ "$1" = "$ALL" ]; then echo -T0; else echo "-T$1"; fi; }  # -T0: all cores
peer_pack_stream() {  # program threads: packs standard input to standard output
  case $1 in
    lbzip2) echo "lbzip2 -9 -n $2 -c" ;;
    pbzip2) echo "pbzip2 -9 -p$2 -c" ;;
    bzip3) echo "bzip3 -e -b 4 -j $2 -c" ;;
    pigz) echo "pigz -9 -p $2 -c" ;;
    xz) echo "xz -9 $(tflag "$2") -c" ;;
    xz3) echo "xz -3 $(tflag "$2") -c" ;;
    zstd) echo "zstd -19 $(tflag "$2") -q -c" ;;
    zstd3) echo "zstd -3 $(tflag "$2") -q -c" ;;
  esac
}
peer_unpack_stream() {
  case $1 in
    lbzip2) echo "lbzip2 -d -n $2 -c" ;;
    pbzip2) echo "pbzip2 -d -p$2 -c" ;;
    bzip3) echo "bzip3 -d -j $2 -c" ;;
    pigz) echo "pigz -d -p $2 -c" ;;
    xz|xz3) echo "xz -d $(tflag "$2") -c" ;;
    zstd|zstd3) echo "zstd -d -q -c" ;;  # zstd unpacks on one thread
  esac
}
dir_of() { echo "$(root_of "$1")/run/$1/$2.$3"; }
# Writes the scripts that pack and unpack the small files with quen, one archive a directory.
write_small_scripts() {  # directory threads binary
  local d=$1 n=$2 q=$3 s
  : >"$d/pack.sh"; : >"$d/unpack.sh"
  for s in $SMALL_DIRS; do
    echo "QUEN_THREADS=$n '$q' e $s.quen $s/* </dev/null >>quen.pack.log 2>&1 || exit 1" >>"$d/pack.sh"
    echo "QUEN_THREADS=$n '$q' d $s.quen </dev/null >>quen.unpack.log 2>&1 || exit 1" >>"$d/unpack.sh"
  done
}
command_of() {  # input program threads pack|unpack
  local i=$1 p=$2 n=$3 d files
  d=$(dir_of "$i" "$p" "$n"); files=$(files_of "$i")
  local pin="taskset -c $(first_cpus "$n")"
  local gt="/usr/bin/time -f '%M %U %S' -a -o $RAW/$i.$p.$n.$4.time"
  if small_input "$i"; then
    case $p.$4 in
      quen.pack|before.pack) echo "cd $d && $pin $gt sh pack.sh" ;;
      quen.unpack|before.unpack) echo "cd $d && $pin $gt sh unpack.sh" ;;
      tar.pack) echo "cd $d && $pin $gt tar cf all.tar $files" ;;
      tar.unpack) echo "cd $d && $pin $gt tar xf all.tar -C out" ;;
    esac
    return
  fi
  if is_quen "$p"; then
    if [ "$4" = pack ]; then
      echo "cd $d && QUEN_THREADS=$n $pin $gt '$(quen_of "$p")' e a.quen $files </dev/null >quen.pack.log 2>&1"
    else
      echo "cd $d && QUEN_THREADS=$n $pin $gt '$(quen_of "$p")' d a.quen </dev/null >quen.unpack.log 2>&1"
    fi
    return
  fi
  if [ "$(echo $files | wc -w)" = 1 ]; then
    if [ "$4" = pack ]; then echo "cd $d && $pin $gt $(peer_pack_stream "$p" "$n") $files >$files.pk"
    else echo "cd $d && $pin $gt $(peer_unpack_stream "$p" "$n") $files.pk >out.$files"; fi
  elif [ "$4" = pack ]; then
    echo "cd $d && $pin $gt sh -c 'tar cf - $files | $(peer_pack_stream "$p" "$n") >set.tar.pk'"
  else
    echo "cd $d && $pin $gt sh -c '$(peer_unpack_stream "$p" "$n") <set.tar.pk | tar xf - -C out'"
  fi
}
prepare_of() {
  local d; d=$(dir_of "$1" "$2" "$3")
  if small_input "$1"; then
    if [ "$4" = pack ]; then echo "rm -f $d/*.quen $d/all.tar"
    else echo "rm -rf $d/_s* $d/out && mkdir -p $d/out$(for s in $SMALL_DIRS; do printf ' %s' "$d/_$s"; done)"; fi
  elif [ "$4" = pack ]; then echo "rm -f $d/a.quen $d/*.pk"
  else echo "rm -rf $d/_* $d/out.* $d/out && mkdir -p $d/out"; fi
}
# The round trip of one command: every unpacked file equals its input.
round_trip_ok() {
  local d f o; d=$(dir_of "$1" "$2" "$3")
  if small_input "$1"; then
    for f in $(files_of "$1"); do
      if is_quen "$2"; then o=_$f; else o=out/$f; fi
      diff -r -q "$d/$f" "$d/$o" >/dev/null || return 1
    done
    return 0
  fi
  local many=0; [ "$(echo $(files_of "$1") | wc -w)" = 1 ] || many=1
  for f in $(files_of "$1"); do
    if is_quen "$2"; then o=_$f; elif [ $many = 1 ]; then o=out/$f; else o=out.$f; fi
    cmp -s "$d/$f" "$d/$o" || return 1
  done
}
packed_bytes() {
  local d f s=0; d=$(dir_of "$1" "$2" "$3")
  if small_input "$1"; then
    if [ "$2" = tar ]; then stat -c %s "$d/all.tar" 2>/dev/null || echo -1; return; fi
    for f in $(files_of "$1"); do
      [ -f "$d/$f.quen" ] || { echo -1; return; }
      s=$((s + $(stat -c %s "$d/$f.quen")))
    done
    echo $s; return
  fi
  if is_quen "$2"; then stat -c %s "$d/a.quen" 2>/dev/null || echo -1; return; fi
  if [ "$(echo $(files_of "$1") | wc -w)" != 1 ]; then
    stat -c %s "$d/set.tar.pk" 2>/dev/null || echo -1; return
  fi
  f=$(files_of "$1")
  stat -c %s "$d/$f.pk" 2>/dev/null || echo -1
}

{
  machine_lines
  echo "usable cores: $ALL ($(first_cpus "$ALL")); N threads run on the first N of them"
  echo "cgroup cpu.max: $(cat /sys/fs/cgroup/cpu.max 2>/dev/null || echo none)"
  echo "runs: $RUNS; threads: $THREADS; tmpfs: $TMP"
  echo "tar: $(stat -c %s "$WORK/src/tar/in.tar") bytes, sha256 $(sha256sum "$WORK/src/tar/in.tar" | cut -d' ' -f1)"
  echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "small files: $SMALL; disk: $DISK ($(stat -f -c %T "$DISK" 2>/dev/null || echo absent))"
  for p in $(echo $PROGRAMS | sed 's/\bxz3\b/xz/; s/\bzstd3\b/zstd/' | tr ' ' '\n' | awk '!seen[$0]++'); do
    if [ "$p" = before ]; then echo "before: $QUEN_BEFORE (commit $BEFORE_NAME)"; else version_line "$p"; fi
  done
  if [ $FULL = 0 ]; then
    echo "not --full: peers at $FEWEST and $MOST threads, xz -9 and zstd -19 at $MOST only; packing of xz -9, zstd -19 and the small files timed in the first round only"
    [ -z "$BEFORE" ] || echo "not --full: the build before unpacks the small files on the disk at $FEWEST and $MOST threads only"
  fi
  echo "tar: $(tar --version | head -1)"
} >"$RAW/info.txt"

started=$(date +%s)
declare -A FAILED SAME
for i in $INPUTS; do
  progs=$(programs_of "$i")
  [ -n "$progs" ] || continue
  echo "cores: $i ($(awk -F'\t' -v i="$i" '$1 == i {print $2}' "$RAW/inputs.tsv") bytes)"
  for n in $THREADS; do
    for p in $progs; do
      runs_at "$p" "$n" "$i" || continue
      d=$(dir_of "$i" "$p" "$n")
      mkdir -p "$d"
      if small_input "$i"; then
        cp -rl "$(root_of "$i")/src/$i/." "$d/"
        ! is_quen "$p" || write_small_scripts "$d" "$n" "$(quen_of "$p")"
      else
        for f in $(files_of "$i"); do ln "$WORK/src/$i/$f" "$d/$f"; done
      fi
    done
  done
  # Every round packs once with every (program, threads) in turn, then unpacks once with each,
  # so that a spell of load on the shared machine falls on all of them alike.
  for round in $(seq "$RUNS"); do
    for dir in pack unpack; do
      args=()
      for n in $THREADS; do
        for p in $progs; do
          runs_at "$p" "$n" "$i" || continue
          [ $dir = unpack ] || packs_in "$p" "$round" "$i" || continue
          args+=(--prepare "$(prepare_of "$i" "$p" "$n" $dir)" -n "$p.$n"
                 "$(command_of "$i" "$p" "$n" $dir)")
        done
      done
      [ ${#args[@]} -gt 0 ] || continue  # nothing packs in this round
      hyperfine -i --runs 1 --style basic --export-json "$RAW/$i.$dir.$round.json" "${args[@]}" \
        >>"$RAW/hyperfine.log" 2>&1
    done
    for n in $THREADS; do
      for p in $progs; do
        runs_at "$p" "$n" "$i" || continue
        if ! round_trip_ok "$i" "$p" "$n"; then
          [ -n "${FAILED[$i.$p.$n]:-}" ] || echo "cores: round trip of $i through $p, $n threads, FAILED"
          FAILED[$i.$p.$n]=1
        fi
        # Every archive of quen, and of the build before, must be the bytes of quen's archive
        # at the fewest threads.
        if is_quen "$p"; then
          first=$(echo $THREADS | cut -d' ' -f1)
          for a in $(if small_input "$i"; then for s in $SMALL_DIRS; do echo "$s.quen"; done; else echo a.quen; fi); do
            cmp -s "$(dir_of "$i" quen "$first")/$a" "$(dir_of "$i" "$p" "$n")/$a" ||
              SAME[$i.$p.$n]=DIFFERENT
          done
          d=$(dir_of "$i" "$p" "$n")
          cat "$d/quen.pack.log" >>"$RAW/$i.$p.$n.pack.log" 2>/dev/null || true
          cat "$d/quen.unpack.log" >>"$RAW/$i.$p.$n.unpack.log" 2>/dev/null || true
        fi
      done
    done
    echo "cores: $i, round $round of $RUNS done at $(( $(date +%s) - started )) s"
  done
  for n in $THREADS; do
    for p in $progs; do
      runs_at "$p" "$n" "$i" || continue
      if [ -n "${FAILED[$i.$p.$n]:-}" ]; then ok=FAIL; else ok=ok; fi
      printf '%s\t%s\t%s\t%s\t%s\n' "$i" "$p" "$n" "$(packed_bytes "$i" "$p" "$n")" $ok \
        >>"$RAW/sizes.tsv"
      if is_quen "$p"; then
        printf '%s\t%s\t%s\t%s\n' "$i" "$p" "$n" "${SAME[$i.$p.$n]:-same}" >>"$RAW/identical.tsv"
      fi
    done
  done
  rm -rf "$(root_of "$i")/run/$i"
  # The serial stages' own speed on the same input (the same for every thread count): packing's
  # in the library's pipeline (two workers and the caller's thread, on up to three cores) and
  # unpacking's decoding (bench_coder -s, INPUT.PROGRAM.serial.ROUND.log). On the tar, with the
  # build before, the two builds' bench_coder alternate for --runs rounds (the decoding's rate is
  # a target there); elsewhere this build's runs once.
  if ! small_input "$i" && [ -n "$(programs_of "$i" | grep -w quen)" ]; then
    coders="quen"; rounds=1
    if [ -n "$BEFORE" ] && [ "$i" = tar ]; then coders="before quen"; rounds=$RUNS; fi
    for round in $(seq "$rounds"); do
      for p in $coders; do
        coder=$BENCH_CODER; [ "$p" = quen ] || coder=$BENCH_CODER_BEFORE
        [ -x "$coder" ] || continue
        (cd "$WORK/src/$i" && taskset -c "$(first_cpus $((ALL < 3 ? ALL : 3)))" "$coder" -s \
          $(files_of "$i")) \
          >"$RAW/$i.$p.serial.$round.log" 2>&1 || echo "cores: bench_coder -s of $p on $i failed" >&2
      done
    done
    echo "cores: $i, bench_coder -s done at $(( $(date +%s) - started )) s"
  fi
done
elapsed=$(( $(date +%s) - started ))
{
  echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "timed in: $elapsed s"
} >>"$RAW/info.txt"
echo "cores: timed in $elapsed s"

python3 "$ROOT/bench/cores_report.py" --raw "$RAW" --out "$OUT" --inputs "$INPUTS" \
  --programs "$PROGRAMS" --threads "$THREADS" --all "$ALL" --before-name "$BEFORE_NAME"
rm -f "$OUT/cores.png"
if [ -s "$OUT/cores-plot.inputs" ] && grep -qv '^#' "$OUT/cores-plot.dat" &&
    gnuplot -e "datafile='$OUT/cores-plot.dat'; outfile='$OUT/cores.png'; \
      titlefile='$OUT/cores-plot.title'; nprog=$(grep -c '^# program' "$OUT/cores-plot.dat"); \
      withquen=$(grep -c '^# program quen$' "$OUT/cores-plot.dat"); \
      withbefore=$(grep -c '^# program before$' "$OUT/cores-plot.dat"); allcores=$ALL; \
      inputs='$(cat "$OUT/cores-plot.inputs")'" "$ROOT/bench/cores_plot.gp"; then
  echo "cores: results in $OUT/cores.md and $OUT/cores.png"
else
  rm -f "$OUT/cores.png"
  echo "cores: results in $OUT/cores.md (no picture: only linux-c ran, or nothing to plot)"
fi
