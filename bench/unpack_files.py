#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Cost of writing files safely: times `quen d` of two archives (255 files of 1 KiB, and 3 files
of 24 MiB of generated text) with two quen builds, alternating the builds round by round, pinned
to given cores, in a scratch directory on each given file system (for example one under /work and
one on tmpfs). Prints the median wall time of each build and the ratio new/old.

usage: bench/unpack_files.py --old OLD_QUEN --new NEW_QUEN [--rounds 9] [--cores 12-14] DIR...
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import tempfile
import time


def make_files(where, count, size, seed):
    rng = random.Random(seed)
    words = [bytes(rng.choice(b"abcdefghij") for _ in range(rng.randint(2, 9))) for _ in range(500)]
    names = []
    for i in range(count):
        data = bytearray()
        while len(data) < size:
            data += rng.choice(words) + b" "
        name = "f%03d" % i
        with open(os.path.join(where, name), "wb") as f:
            f.write(data[:size])
        names.append(name)
    return names


def timed_unpack(quen, cores, work, archive):
    for entry in os.listdir(work):
        if entry.startswith("_"):
            os.remove(os.path.join(work, entry))
    start = time.perf_counter()
    subprocess.run(["taskset", "-c", cores, quen, "d", archive], cwd=work, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--old", required=True)
    parser.add_argument("--new", required=True)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--cores", default="12-14")
    parser.add_argument("dirs", nargs="+")
    args = parser.parse_args()
    sets = {"255 x 1 KiB": (255, 1024), "3 x 24 MiB": (3, 24 << 20)}
    for base in args.dirs:
        work = os.path.abspath(tempfile.mkdtemp(prefix="quen-unpack-", dir=base))
        try:
            for label, (count, size) in sets.items():
                names = make_files(work, count, size, 1)
                archive = os.path.join(work, "set.q")
                subprocess.run([args.old, "e", archive] + names, cwd=work, check=True,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
                for name in names:
                    os.remove(os.path.join(work, name))
                times = {"old": [], "new": []}
                for _ in range(args.rounds):
                    for which in ("old", "new"):
                        quen = args.old if which == "old" else args.new
                        times[which].append(timed_unpack(quen, args.cores, work, archive))
                old = statistics.median(times["old"])
                new = statistics.median(times["new"])
                print("%s  %-12s old %8.1f ms  new %8.1f ms  new/old %.2f" %
                      (base, label, old * 1e3, new * 1e3, new / old), flush=True)
                for entry in os.listdir(work):
                    os.remove(os.path.join(work, entry))
        finally:
            shutil.rmtree(work)


if __name__ == "__main__":
    main()
