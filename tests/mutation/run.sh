#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The mutation pass: plants each fault of mutations.txt, one at a time, in a scratch clone of
# this repository's committed HEAD, builds it and runs the whole test suite, and reports for
# each fault whether the suite caught it. Run by hand (it takes minutes, not part of ctest):
#   tests/mutation/run.sh [NAME...]      only the named faults when names are given
#   tests/mutation/run.sh --check [DIR]  only checks that every record can be planted in the
#                                        tree at DIR (this checkout by default): no clone, no
#                                        build, a second at most; ctest runs it
# Each fault is an exact search-and-replace of a fragment that must occur once in its file, so
# the list survives code moving between lines; a fragment that is gone reports "pattern not
# found" and wants its entry updated (--check names every such record). Needs python3, and for
# the pass itself git, cmake, a C++ compiler and GoogleTest.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
list="$here/mutations.txt"

# mutate ROOT MODE [NAME]: reads the list; mode names prints every record's name, mode apply
# plants record NAME's fault in the tree at ROOT (status 3 when its find is not there exactly
# once, 4 when no record has that name), mode check prints every record that cannot be planted
# in ROOT (a key missing, a name used twice, its file gone, its find not there exactly once, a
# replace equal to its find) and fails when there is one.
mutate() {
  python3 - "$list" "$@" <<'PY'
import os
import sys
path, root, mode = sys.argv[1], sys.argv[2], sys.argv[3]
records, cur = [], {}
for line in open(path, encoding="utf-8").read().split("\n") + [""]:
    if line.startswith("#"):
        continue
    if not line.strip():
        if cur:
            records.append(cur)
        cur = {}
        continue
    key, _, value = line.partition(": ")
    cur[key.strip()] = value.replace("\\n", "\n")
if mode == "names":
    print("\n".join(r["name"] for r in records))
    sys.exit(0)
if mode == "check":
    stale, seen = 0, set()
    for r in records:
        name = r.get("name", "?")
        missing = [k for k in ("name", "file", "find", "replace", "what") if k not in r]
        target = os.path.join(root, r.get("file", ""))
        problem = None
        if missing:
            problem = "no " + ", ".join(missing)
        elif name in seen:
            problem = "a second record of this name"
        elif not os.path.isfile(target):
            problem = "no file " + r["file"]
        elif r["find"] == r["replace"]:
            problem = "its replace is its find: nothing is planted"
        else:
            count = open(target, encoding="utf-8").read().count(r["find"])
            if count != 1:
                problem = f"its find occurs {count} times in {r['file']}"
        seen.add(name)
        if problem:
            print(f"{name}: {problem}")
            stale += 1
    print(f"{len(records)} records, {stale} that cannot be planted")
    sys.exit(1 if stale else 0)
rec = next((r for r in records if r["name"] == sys.argv[4]), None)
if rec is None:
    print("no such record", file=sys.stderr)
    sys.exit(4)
target = f"{root}/{rec['file']}"
text = open(target, encoding="utf-8").read()
if text.count(rec["find"]) != 1:
    print(f"{text.count(rec['find'])} matches", file=sys.stderr)
    sys.exit(3)
open(target, "w", encoding="utf-8").write(text.replace(rec["find"], rec["replace"]))
print(rec["file"] + "\t" + rec.get("what", ""))
PY
}

if [ "${1:-}" = --check ]; then
  mutate "${2:-$(cd "$here/../.." && pwd)}" check
  exit
fi

repo=$(git -C "$here" rev-parse --show-toplevel)
jobs=${JOBS:-$(nproc)}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quen-mutation-XXXXXX")
# Unmounts what tests mounted below the scratch folder (the full-disk tests mount a small tmpfs
# there as root, and one killed at its timeout never unmounts it), deepest first, then removes
# folder $1 with everything in it.
remove_scratch() {
  local mounted
  awk -v top="$scratch/" 'index($2, top) == 1 { print $2 }' /proc/self/mounts | sort -r |
    while read -r mounted; do umount -l "$mounted" || true; done
  rm -rf "$1"
}
trap 'remove_scratch "$scratch"' EXIT

git clone --quiet "$repo" "$scratch/src"
# Sound tests take a few seconds at most: a fault that makes a sort loop shows as a timeout.
cmake -S "$scratch/src" -B "$scratch/build" -DQUEN_BENCH=OFF -DQUEN_TEST_TIMEOUT=30 \
  >"$scratch/log" 2>&1
if ! cmake --build "$scratch/build" -j"$jobs" >>"$scratch/log" 2>&1 ||
   ! ctest --test-dir "$scratch/build" -j"$jobs" >>"$scratch/log" 2>&1; then
  echo "the unchanged clone does not pass its own tests:" >&2
  tail -30 "$scratch/log" >&2
  exit 1
fi

names=("$@")
[ ${#names[@]} -gt 0 ] || mapfile -t names < <(mutate "$scratch/src" names)
printf '| fault | file | what | result |\n|---|---|---|---|\n'
missed=0
for name in "${names[@]}"; do
  status=0
  info=$(mutate "$scratch/src" apply "$name" 2>/dev/null) || status=$?
  if [ "$status" -ne 0 ]; then
    reason="pattern not found"
    [ "$status" -ne 4 ] || reason="no such record"
    printf '| %s | | | %s |\n' "$name" "$reason"
    missed=$((missed + 1))
    continue
  fi
  file=${info%%$'\t'*}
  what=${info#*$'\t'}
  if ! cmake --build "$scratch/build" -j"$jobs" >"$scratch/log" 2>&1; then
    result="does not build"
  # A quen program started by a test that timed out would spin on: the CPU limit ends it. A
  # fault that makes packing read its own growing archive would fill the disk: the file-size
  # limit (1 GiB) ends it, and the tests' scratch directories live in the scratch clone's tmp/,
  # emptied after every fault, so that a killed test leaves nothing behind. The check of the
  # list is left out: the planted fault has taken its own find away.
  elif (remove_scratch "$scratch/tmp" && mkdir "$scratch/tmp" && export TMPDIR="$scratch/tmp" &&
        ulimit -t 60 -f 1048576 &&
        ctest --test-dir "$scratch/build" -j"$jobs" -E '^MutationFaultsStillPlant$' \
          >"$scratch/log" 2>&1); then
    result="NOT caught"
    missed=$((missed + 1))
  else
    failing=$(sed -n '/tests FAILED:/,$ s/^[[:space:]]*[0-9]* - \([^ ]*\).*/\1/p' "$scratch/log")
    failed=$(printf '%s\n' "$failing" | grep -c . || true)
    first=$(printf '%s\n' "$failing" | head -2 | paste -sd, -)
    result="caught: $failed failing, e.g. ${first:-?}"
  fi
  printf '| %s | %s | %s | %s |\n' "$name" "$file" "$what" "$result"
  remove_scratch "$scratch/tmp"
  git -C "$scratch/src" checkout --quiet -- "$file"
done
[ "$missed" -eq 0 ]
