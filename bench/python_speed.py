#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Speed of the Python package against the C library doing the same work, beside bz2 and lzma.

Generates a buffer of text (fixed seed), then in rounds times quen.compress() and
quen.decompress() in this process and the same pack and unpack through the C library
(build/bench/bench_memory, the calls and buffers the module makes), alternating the two round by
round, at each thread count; takes medians. bz2 (level 9) and lzma (preset 6) code the same
buffer in the same run (--peer-rounds times). Writes a Markdown table to stdout (and --out).
Pin it for figures that mean something: taskset -c 4-6 bench/python_speed.py
Relies on the build tree's module (build/python) and build/bench/bench_memory.
"""
import argparse
import bz2
import lzma
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def generate(size, seed=1):
    """Words of a Zipf-like vocabulary in lines: text that codes at about 2 to 3 bits a byte."""
    rng = random.Random(seed)
    letters = b"etaoinshrdlucmfwypvbgkjqxz"
    vocab = [bytes(rng.choice(letters[:rng.randint(6, 26)]) for _ in range(rng.randint(1, 10)))
             for _ in range(5000)]
    weights = [1 / (rank + 1) for rank in range(len(vocab))]
    out = bytearray()
    while len(out) < size:
        words = rng.choices(vocab, weights, k=100000)
        for i in range(0, len(words), 12):
            out += b" ".join(words[i:i + 12]) + b"\n"
    return bytes(out[:size])


def timed(call, *args, **kwargs):
    start = time.perf_counter()
    result = call(*args, **kwargs)
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, default=100, help="MiB of data (default 100)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds per thread count")
    parser.add_argument("--threads", default="0,2", help="worker counts, comma-separated")
    parser.add_argument("--peer-rounds", type=int, default=1, help="runs of bz2 and lzma")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="build tree")
    parser.add_argument("--out", help="also write the table to this file")
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import quen  # noqa: E402  (the build tree's module)

    reference = os.path.join(args.build, "bench", "bench_memory")
    data = generate(args.mib << 20)
    size = len(data)
    with tempfile.NamedTemporaryFile(prefix="quen-bench-", delete=False) as f:
        f.write(data)
        path = f.name
    rows = []
    try:
        for threads in [int(t) for t in args.threads.split(",")]:
            c_pack, c_unpack, py_pack, py_unpack = [], [], [], []
            packed = None
            for _ in range(args.rounds):
                out = subprocess.run([reference, path, str(threads)], check=True,
                                     capture_output=True, text=True).stdout.split()
                figures = dict(zip(out[0::2], map(float, out[1::2])))
                c_pack.append(figures["pack"])
                c_unpack.append(figures["unpack"])
                seconds, packed = timed(quen.compress, data, threads=threads)
                py_pack.append(seconds)
                seconds, back = timed(quen.decompress, packed, threads=threads)
                py_unpack.append(seconds)
                if back != data or len(packed) != int(figures["packed"]):
                    raise SystemExit("round trip or archive size differs")
                del back
            rows.append(("quen.compress", threads, statistics.median(c_pack),
                         statistics.median(py_pack), len(packed)))
            rows.append(("quen.decompress", threads, statistics.median(c_unpack),
                         statistics.median(py_unpack), len(packed)))
        peers = []
        for name, pack, unpack in (("bz2 -9", bz2.compress, bz2.decompress),
                                   ("lzma -6", lzma.compress, lzma.decompress)):
            p, u = [], []
            for _ in range(args.peer_rounds):
                seconds, coded = timed(pack, data)
                p.append(seconds)
                seconds, back = timed(unpack, coded)
                u.append(seconds)
                if back != data:
                    raise SystemExit(f"{name} round trip differs")
            peers.append((name, statistics.median(p), statistics.median(u), len(coded)))
    finally:
        os.unlink(path)

    mb = size / 1e6
    lines = [f"{size >> 20} MiB of generated text (seed 1), default 4 MiB blocks; medians of "
             f"{args.rounds} alternating rounds (C library, then Python); peers "
             f"{args.peer_rounds} run(s) each, in the same process.", "",
             "| call | workers | C library s | Python s | Python / C | MB/s (Python) | "
             "bits/byte |", "|---|---|---|---|---|---|---|"]
    for call, threads, c, py, coded in rows:
        lines.append(f"| {call} | {threads} | {c:.3f} | {py:.3f} | {py / c:.3f} | "
                     f"{mb / py:.1f} | {8 * coded / size:.3f} |")
    lines += ["", "| peer | compress s | decompress s | MB/s in / out | bits/byte |",
              "|---|---|---|---|---|"]
    for name, p, u, coded in peers:
        lines.append(f"| {name} | {p:.3f} | {u:.3f} | {mb / p:.1f} / {mb / u:.1f} | "
                     f"{8 * coded / size:.3f} |")
    table = "\n".join(lines) + "\n"
    sys.stdout.write(table)
    if args.out:
        with open(args.out, "w", encoding="utf-8") as f:
            f.write(table)


if __name__ == "__main__":
    main()
