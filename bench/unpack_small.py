#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Many small new files: makes COUNT files of 100 to 3000 bytes of generated text (fixed seed),
packs them into archives of at most 255 names each, and times unpacking all of them into a fresh
directory with `quen d` (one run an archive, one thread) for each given build, beside `tar -x` of
the same files, the programs alternated round by round (their order turned each round) and
pinned to one core; before each timed run the previous output is removed and everything written
so far is flushed (sync), so that no run pays for the writeback of another. Prints the median
wall time of each, its time a file and its ratio to `tar -x`, for every given base directory (for
example one on the disk and one on tmpfs).

usage: bench/unpack_small.py --quen NAME=PATH [--quen NAME=PATH ...] [--env NAME=VAR=VALUE]
                            [--count 20000] [--rounds 5] [--core 13] DIR...
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import tempfile
import time


def make_files(where, count, seed):
    rng = random.Random(seed)
    words = [bytes(rng.choice(b"abcdefghij") for _ in range(rng.randint(2, 9))) for _ in range(500)]
    names = []
    for i in range(count):
        size = rng.randint(100, 3000)
        data = bytearray()
        while len(data) < size:
            data += rng.choice(words) + b" "
        name = "f%05d" % i
        with open(os.path.join(where, name), "wb") as f:
            f.write(data[:size])
        names.append(name)
    return names


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    os.sync()


def time_quen(quen, env, core, archives, out):
    fresh(out)
    start = time.perf_counter()
    for archive in archives:
        subprocess.run(["taskset", "-c", core, quen, "d", archive], cwd=out, check=True, env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def time_tar(core, tar, out):
    fresh(out)
    start = time.perf_counter()
    subprocess.run(["taskset", "-c", core, "tar", "-xf", tar], cwd=out, check=True)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quen", action="append", required=True, help="NAME=PATH of a build")
    parser.add_argument("--env", action="append", default=[], help="NAME=VAR=VALUE for a build")
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--core", default="13")
    parser.add_argument("dirs", nargs="+")
    args = parser.parse_args()
    builds = [q.split("=", 1) for q in args.quen]
    envs = {name: dict(os.environ, QUEN_THREADS="1") for name, _ in builds}
    for setting in args.env:
        name, var, value = setting.split("=", 2)
        envs[name][var] = value
    for base in args.dirs:
        work = os.path.abspath(tempfile.mkdtemp(prefix="quen-small-", dir=base))
        try:
            src = os.path.join(work, "src")
            os.makedirs(src)
            names = make_files(src, args.count, 1)
            archives = []
            for at in range(0, len(names), 255):
                archive = os.path.join(work, "a%03d.q" % (at // 255))
                subprocess.run([builds[0][1], "e", archive] + names[at:at + 255], cwd=src,
                               check=True, env=envs[builds[0][0]], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL)
                archives.append(archive)
            tar = os.path.join(work, "all.tar")
            subprocess.run(["tar", "-cf", tar] + names, cwd=src, check=True)
            times = {"tar -x": []}
            times.update({name: [] for name, _ in builds})
            out = os.path.join(work, "out")
            programs = [("tar -x", None)] + builds
            for r in range(args.rounds):
                turn = r % len(programs)
                for name, path in programs[turn:] + programs[:turn]:
                    if path is None:
                        times[name].append(time_tar(args.core, tar, out))
                    else:
                        times[name].append(time_quen(path, envs[name], args.core, archives, out))
            tar_median = statistics.median(times["tar -x"])
            print(f"{base}: {args.count} files, {len(archives)} archives, {args.rounds} rounds")
            for name, values in times.items():
                median = statistics.median(values)
                print(f"  {name:12s} {median:8.3f} s  {1e6 * median / args.count:7.1f} us/file"
                      f"  {median / tar_median:6.2f}x tar -x")
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
