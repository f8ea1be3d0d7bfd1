#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes COUNT small files for the all-cores benchmark's small-files rows (bench/cores.sh): cut
in order from the bytes of SOURCE (the benchmark's corpus tar), sizes between 64 and 4096 bytes
drawn from a fixed seed, so that one corpus always gives the same files. They go into DIR/sNN/,
250 to a directory (an archive of quen holds at most 255 files), named fNNNNN.

usage: small_files.py SOURCE DIR COUNT
"""
import os
import random
import sys

PER_DIR = 250


def main():
    if len(sys.argv) != 4 or not sys.argv[3].isdigit() or int(sys.argv[3]) == 0:
        sys.exit(__doc__.strip().split("\n\n")[-1])
    source, out, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    data = open(source, "rb").read()
    if not data:
        sys.exit("small_files: %s is empty" % source)
    rng = random.Random(20000)
    at = 0
    for k in range(count):
        d = os.path.join(out, "s%02d" % (k // PER_DIR))
        if k % PER_DIR == 0:
            os.makedirs(d, exist_ok=True)
        size = rng.randint(64, 4096)
        piece = data[at:at + size]
        if len(piece) < size:
            piece += data[:size - len(piece)]
        at = (at + size) % len(data)
        with open(os.path.join(d, "f%05d" % k), "wb") as f:
            f.write(piece)


if __name__ == "__main__":
    main()
