#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Unpacking at several thread counts: times `quen d` of three archives (separate files of mixed
sizes, many small files, one big file) with two quen builds at each QUEN_THREADS value, every
(build, threads) pair once per round in a shuffled order fixed by the round, pinned to the given
cores, in a scratch directory on the given file system (tmpfs for the small files shows the
per-file cost rather than the disk's). Prints the median of each pair, its speed against the new
build at one thread, and new against old at the same thread count. Outputs are compared with
the packed files once per build and thread count.

usage: bench/unpack_threads.py --old OLD_QUEN --new NEW_QUEN [--rounds 7] [--cores 4-11]
                                [--threads 1,2,4,8] DIR
"""
import argparse
import filecmp
import os
import random
import shutil
import statistics
import subprocess
import tempfile
import time


def text(rng, words, size):
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + (b"\n" if rng.random() < 0.1 else b" ")
    return bytes(out[:size])


def make_sets(where):
    """Writes the three sets' files below where; returns {label: [names]}."""
    rng = random.Random(23)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz_{}();")
                   for _ in range(rng.randint(2, 11))) for _ in range(3000)]
    sets = {}
    # Separate files: sizes spread from 2 KiB to 4 MiB (log-uniform), some of noise.
    names = []
    for i in range(200):
        size = int(2048 * (2048 ** rng.random()))
        data = text(rng, words, size) if i % 9 else os.urandom(size // 4) * 4
        names.append("s%03d" % i)
        with open(os.path.join(where, names[-1]), "wb") as f:
            f.write(data)
    sets["separate files"] = names
    names = []
    for i in range(2000):
        names.append("t%04d" % i)
        with open(os.path.join(where, names[-1]), "wb") as f:
            f.write(text(rng, words, 200 + rng.randint(0, 1800)))
    sets["small files"] = names
    with open(os.path.join(where, "big"), "wb") as f:
        f.write(text(rng, words, 96 << 20))
    sets["one big file"] = ["big"]
    return sets


def unpack(quen, cores, threads, work, archive):
    out = os.path.join(work, "out")
    shutil.rmtree(out, ignore_errors=True)
    os.mkdir(out)
    env = dict(os.environ, QUEN_THREADS=str(threads))
    start = time.perf_counter()
    subprocess.run(["taskset", "-c", cores, quen, "d", archive], cwd=out, env=env, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--old", required=True)
    parser.add_argument("--new", required=True)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--cores", default="4-11")
    parser.add_argument("--threads", default="1,2,4,8")
    parser.add_argument("dir")
    args = parser.parse_args()
    counts = [int(t) for t in args.threads.split(",")]
    builds = {"old": os.path.abspath(args.old), "new": os.path.abspath(args.new)}
    work = os.path.abspath(tempfile.mkdtemp(prefix="quen-threads-", dir=args.dir))
    try:
        src = os.path.join(work, "src")
        os.mkdir(src)
        for label, names in make_sets(src).items():
            archives = []
            # At most 255 names an archive: the small files go into several.
            for part in range(0, len(names), 250):
                archive = os.path.join(work, "set%d.q" % part)
                subprocess.run([builds["old"], "e", archive] + names[part:part + 250], cwd=src,
                               check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
                archives.append(archive)
            pairs = [(b, t) for b in builds for t in counts]
            times = {p: [] for p in pairs}
            for r in range(args.rounds):
                order = pairs[:]
                random.Random(r).shuffle(order)
                for build, threads in order:
                    total = 0.0
                    for archive in archives:
                        total += unpack(builds[build], args.cores, threads, work, archive)
                        if r == 0:
                            for name in names:
                                if os.path.exists(os.path.join(work, "out", "_" + name)):
                                    assert filecmp.cmp(os.path.join(src, name),
                                                       os.path.join(work, "out", "_" + name),
                                                       shallow=False), (build, threads, name)
                    times[(build, threads)].append(total)
            med = {p: statistics.median(v) for p, v in times.items()}
            one = med[("new", 1)]
            for threads in counts:
                print("%-15s %2d threads  old %8.1f ms  new %8.1f ms  new speed/new 1 thread %.3f"
                      "  new/old speed %.3f" %
                      (label, threads, med[("old", threads)] * 1e3, med[("new", threads)] * 1e3,
                       one / med[("new", threads)], med[("old", threads)] / med[("new", threads)]),
                      flush=True)
            for archive in archives:
                os.remove(archive)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
