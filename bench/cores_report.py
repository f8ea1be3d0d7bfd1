#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns the raw results of the all-cores benchmark (bench/cores.sh, run as bench/run.sh --cores)
into cores.md (the target ratios, then tables) and cores-plot.dat (speed against threads, one
data block per program, for bench/cores_plot.gp).

Reads from --raw: INPUT.pack.R.json and INPUT.unpack.R.json for the rounds R = 1, 2, ...
(hyperfine exports of one run of every command, each named PROGRAM.THREADS),
INPUT.PROGRAM.THREADS.pack.time and .unpack.time (GNU time: peak RSS in KiB, user and system
seconds, one line per run), sizes.tsv (input, program, threads, packed bytes or -1, ok or FAIL),
identical.tsv (input, program, threads, whether the archive equals quen's at the fewest threads),
inputs.tsv (input, bytes, files), info.txt, quen's output INPUT.PROGRAM.THREADS.DIR.log and
bench_coder -s's INPUT.PROGRAM.serial.ROUND.log. The program "before" is quen built from an
earlier commit (--before-name), timed in the same rounds; with it the report adds a table of
this build's unpacking against that one. Speeds are in MB/s with 1 MB = 10^6 bytes; memory is in
MiB.
"""
import argparse
import json
import os
import re
import statistics

BLOCK = 4  # MiB: quen's default block size, the one the benchmark packs with
NAMES = {"quen": "quen", "lbzip2": "lbzip2 -9", "pbzip2": "pbzip2 -9", "bzip3": "bzip3 -b 4",
         "pigz": "pigz -9", "xz": "xz -9", "xz3": "xz -3", "zstd": "zstd -19", "zstd3": "zstd -3",
         "tar": "tar -x", "before": "quen before"}
INPUT_TITLES = {"tar": "the corpus as one tar", "set": "the corpus as separate files",
                "linux-c": "linux-c", "small": "small files on tmpfs",
                "small-disk": "small files on the disk"}
SMALL_INPUTS = ("small", "small-disk")
# A line in which quen reports its serial stage's speed; today's quen prints none.
SERIAL = re.compile(r"serial[^\n]*?([0-9]+(?:\.[0-9]+)?)\s*MB/s")
# bench_coder -s on the input: the serial stages' speeds measured apart
# (INPUT.PROGRAM.serial.ROUND.log, one file a round).
SERIAL_APART = {"pack": re.compile(r"serial stage.*?pack ([0-9.]+) MB/s"),
                "unpack": re.compile(r"serial stage.*?unpack ([0-9.]+) MB/s")}
# The same line's time and (where the cycle counter could be read) cycles a decoded number.
PER_NUMBER = {"ns": re.compile(r"([0-9.]+) ns a number"),
              "cycles": re.compile(r"([0-9.]+) cycles a number"),
              "numbers": re.compile(r"([0-9]+) numbers")}
# The speed at N threads over one thread's that unpacking must reach at every count, and the one
# the separate files must reach from 4 threads up.
KEEPS_PACE, SET_SCALES, SET_SCALES_FROM = 0.98, 1.6, 4
DECODE_GAIN = 1.5  # the decoding's rate over the build before's (bench_coder -s, the tar)
SMALL_DISK_LIMIT = 3.0  # small files on the disk: quen's unpacking time over tar -x's


def serial_figures(raw, i, p):
    """bench_coder -s of program p (quen or before) on input i: the median of every figure over
    the rounds, and the decoding's rates of the rounds; None where it did not run."""
    found = {}
    for r in range(1, 1 << 30):
        path = os.path.join(raw, "%s.%s.serial.%d.log" % (i, p, r))
        if not os.path.exists(path):
            break
        text = open(path, errors="replace").read()
        for key, pattern in list(SERIAL_APART.items()) + list(PER_NUMBER.items()):
            m = pattern.search(text)
            if m:
                found.setdefault(key, []).append(float(m.group(1)))
    if not found:
        return None
    out = {k: statistics.median(v) for k, v in found.items()}
    out["unpack_rounds"] = found.get("unpack", [])
    return out


def label(p, n, all_cores):
    t = "0" if n == all_cores else str(n)
    return {"quen": "quen, QUEN_THREADS=%d" % n, "before": "%s, QUEN_THREADS=%d" % (NAMES["before"], n), "lbzip2": "lbzip2 -9 -n %d" % n,
            "pbzip2": "pbzip2 -9 -p%d" % n, "bzip3": "bzip3 -b 4 -j %d" % n,
            "pigz": "pigz -9 -p %d" % n, "xz": "xz -9 -T%s" % t, "xz3": "xz -3 -T%s" % t,
            "zstd": "zstd -19 -T%s" % t, "zstd3": "zstd -3 -T%s" % t,
            "tar": "tar -x (one thread)"}[p]


def load(args):
    raw = args.raw
    inputs = {}
    for line in open(os.path.join(raw, "inputs.tsv")):
        i, size, count = line.rstrip("\n").split("\t")
        inputs[i] = (int(size), int(count))
    res = {}  # (input, program, threads) -> dict
    for i in args.inputs.split():
        for d in ("pack", "unpack"):
            times, codes = {}, {}
            # Rounds in which nothing packed (small files, past the first) have no export.
            for r in range(1, 1000):
                path = os.path.join(raw, "%s.%s.%d.json" % (i, d, r))
                if not os.path.exists(path):
                    continue
                for one in json.load(open(path))["results"]:
                    times.setdefault(one["command"], []).extend(one["times"])
                    codes.setdefault(one["command"], []).extend(
                        1 if c is None else abs(c) for c in one["exit_codes"])
            for cmd in times:
                p, n = cmd.rsplit(".", 1)
                r = res.setdefault((i, p, int(n)), {})
                median = statistics.median(times[cmd])
                r[d] = median
                r[d + "_spread"] = (max(times[cmd]) - min(times[cmd])) / median
                r[d + "_exit"] = max(codes[cmd])
                rows = []
                for l in open(os.path.join(raw, "%s.%s.%s.%s.time" % (i, p, n, d))):
                    f = l.split()
                    if len(f) == 3 and f[0].isdigit():
                        rows.append((int(f[0]) / 1024, float(f[1]) + float(f[2])))
                r[d + "_rss"] = statistics.median(m for m, _ in rows) if rows else None
                r[d + "_cpu"] = statistics.median(c for _, c in rows) if rows else None
                r[d + "_serial"] = None
                log = os.path.join(raw, "%s.%s.%s.%s.log" % (i, p, n, d))
                if p in ("quen", "before") and os.path.exists(log):
                    found = [float(x) for x in SERIAL.findall(open(log, errors="replace").read())]
                    r[d + "_serial"] = statistics.median(found) if found else None
                apart = serial_figures(raw, i, p) if p in ("quen", "before") else None
                if apart and r[d + "_serial"] is None:
                    r[d + "_serial"] = apart.get(d)
                for key in ("ns", "cycles"):
                    r["decode_" + key] = apart.get(key) if apart and d == "unpack" else None
    for line in open(os.path.join(raw, "sizes.tsv")):
        i, p, n, size, ok = line.rstrip("\n").split("\t")
        r = res[(i, p, int(n))]
        r["packed"] = int(size)
        r["ok"] = ok == "ok" and r["pack_exit"] == 0 and r["unpack_exit"] == 0
    same = {}
    path = os.path.join(raw, "identical.tsv")
    if os.path.exists(path):
        for line in open(path):
            i, p, n, s = line.rstrip("\n").split("\t")
            same[(i, p, int(n))] = s == "same"
    return inputs, res, same


def speed(inputs, res, i, p, n, d):
    r = res.get((i, p, n))
    return None if r is None or d not in r else inputs[i][0] / 1e6 / r[d]


def fmt(v, f="%.2f"):
    return "" if v is None else f % v


def target_lines(inputs, res, same, threads, all_cores):
    rows = []
    quen = [r for k, r in res.items() if k[1] == "quen"]
    if not quen:
        return ["quen was not run, so there are no target figures.", ""]
    works = all(r["ok"] for r in quen)

    def add(what, a, b, target, ok):
        if a is None or b is None:
            rows.append("| %s | | %s | not measured in this run |" % (what, target))
            return
        v = a / b
        if ok is None:
            verdict = "for comparison"
        elif works:
            verdict = "met" if ok(v) else "NOT met"
        else:
            verdict = "no verdict (round trip failed)"
        rows.append("| %s | %.2f | %s | %s |" % (what, v, target, verdict))

    s = lambda i, p, n, d: speed(inputs, res, i, p, n, d)
    A = all_cores
    add("set as separate files, pack, all cores: quen / lbzip2 -9", s("set", "quen", A, "pack"),
        s("set", "lbzip2", A, "pack"), ">= 1.0", lambda v: v >= 1.0)
    add("tar, pack, all cores: quen / lbzip2 -9", s("tar", "quen", A, "pack"),
        s("tar", "lbzip2", A, "pack"), ">= 0.8", lambda v: v >= 0.8)
    add("tar, pack, all cores: quen / bzip3 -b 4 -j %d" % A, s("tar", "quen", A, "pack"),
        s("tar", "bzip3", A, "pack"), ">= 2.0", lambda v: v >= 2.0)
    add("tar, pack: quen 8 threads / quen 1 thread", s("tar", "quen", 8, "pack"),
        s("tar", "quen", 1, "pack"), ">= 5.0", lambda v: v >= 5.0)
    add("tar, unpack: quen all cores / quen 1 thread", s("tar", "quen", A, "unpack"),
        s("tar", "quen", 1, "unpack"), ">= 1.5", lambda v: v >= 1.5)
    add("linux-c, unpack: quen all cores / quen 1 thread", s("linux-c", "quen", A, "unpack"),
        s("linux-c", "quen", 1, "unpack"), ">= 1.6", lambda v: v >= 1.6)
    # Many small files: unpacking's time a file against tar -x's, one thread.
    for i in SMALL_INPUTS:
        first = min(threads)
        q, t = res.get((i, "quen", first)), res.get((i, "tar", first))
        add("%s, unpack, time a file: quen %d thread%s / tar -x" % (
            INPUT_TITLES[i], first, "" if first == 1 else "s"),
            None if q is None or "unpack" not in q else q["unpack"],
            None if t is None or "unpack" not in t else t["unpack"],
            "<= 3.0" if i == "small-disk" else "none",
            (lambda v: v <= 3.0) if i == "small-disk" else None)
    # Memory: the worst of every input and thread count against N x (6.2 x block + 2 MiB) +
    # 16 MiB. Records held for blocks waiting to be coded (at most one block size each) come on
    # top of that bound, so a figure above it names the excess instead of failing outright.
    for d in ("pack", "unpack"):
        worst = None
        for (i, p, n), r in res.items():
            if p == "quen" and r.get(d + "_rss") is not None:
                bound = n * (6.2 * BLOCK + 2) + 16
                if worst is None or r[d + "_rss"] / bound > worst[0]:
                    worst = (r[d + "_rss"] / bound, r[d + "_rss"], bound, i, n)
        if worst is None:
            continue
        v, m, bound, i, n = worst
        if not works:
            verdict = "no verdict (round trip failed)"
        elif m <= bound:
            verdict = "met"
        else:
            verdict = "over by %.1f MiB: met only if that is records held for %.1f waiting " \
                      "blocks" % (m - bound, (m - bound) / BLOCK)
        rows.append("| peak memory %sing / bound, worst case (%s, %d thread%s: %.1f MiB) | %.2f "
                    "| <= 1.0 (%d x (6.2 x 4 + 2) + 16 = %.1f MiB, plus held records) | %s |"
                    % (d, i, n, "" if n == 1 else "s", m, v, n, bound, verdict))
    if same:
        diff = sorted("%s at %d" % (i, n) for (i, p, n), s_ in same.items()
                      if p == "quen" and not s_)
        rows.append("| quen's archives at every thread count equal its %d-thread archive | %s | "
                    "all equal | %s |" % (min(threads), "all equal" if not diff else
                                          "differ: " + ", ".join(diff),
                                          "met" if not diff else "NOT met"))
    lines = ["| figure | value | target | |", "|---|---:|---|---|"] + rows + [""]
    if not works:
        lines += ["quen failed a round trip, so these figures do not describe a working "
                  "archiver.", ""]
    return lines


def before_lines(inputs, res, same, threads, all_cores, raw, before):
    """This build against the build before: the decoding's rate on the tar, unpacking at every
    thread count over one thread on the separate files, the small files and the one big file,
    the small files' time a file against tar -x, and whether both builds' archives agree."""
    first = min(threads)
    works = all(r["ok"] for k, r in res.items() if k[1] in ("quen", "before"))

    def verdict(ok):
        if ok is None:
            return "not measured in this run"
        if not works:
            return "no verdict (round trip failed)"
        return "met" if ok else "NOT met"

    out = ["## This build against the build before (%s)" % before, "",
           "Both builds ran in the same rounds, on the same cores and inputs; \"before\" is quen "
           "built Release from commit %s. Speeds are medians as above." % before, ""]
    # The decoding's rate: bench_coder -s on the tar, the two builds alternated round by round.
    now, old = serial_figures(raw, "tar", "quen"), serial_figures(raw, "tar", "before")
    out += ["| figure | this build | before | this / before | target | |",
            "|---|---:|---:|---:|---|---|"]
    if now and old and now.get("unpack") and old.get("unpack"):
        gain = now["unpack"] / old["unpack"]
        rounds = len(now["unpack_rounds"])
        out.append("| decoding's rate, bench_coder -s on the tar, MB/s (median of %d round%s; "
                   "rounds: %s and %s) | %.1f | %.1f | %.2f | >= %.1f | %s |" % (
                       rounds, "" if rounds == 1 else "s",
                       " ".join("%.1f" % v for v in now["unpack_rounds"]),
                       " ".join("%.1f" % v for v in old["unpack_rounds"]),
                       now["unpack"], old["unpack"], gain, DECODE_GAIN,
                       verdict(gain >= DECODE_GAIN)))
        if now.get("ns"):
            # An older bench_coder prints no time a number: the builds decode the same numbers
            # of the same blocks, so its time a number follows from its rate.
            old_ns, how = old.get("ns"), ""
            if old_ns is None:
                old_ns, how = now["ns"] * now["unpack"] / old["unpack"], " (from its rate)"
            out.append("| time a decoded number, ns (%s numbers) | %.1f | %.1f%s | %.2f | | |" % (
                "%d" % now["numbers"] if now.get("numbers") else "the same",
                now["ns"], old_ns, how, now["ns"] / old_ns))
        if now.get("cycles"):
            c = old.get("cycles")
            out.append("| cycles a decoded number | %.0f | %s | %s | | |" % (
                now["cycles"], fmt(c, "%.0f"), fmt(c and now["cycles"] / c)))
        else:
            out.append("| cycles a decoded number | | | | | the cycle counter cannot be read "
                       "here |")
        out.append("| packing's serial stage, bench_coder -s on the tar, MB/s | %s | %s | %s | "
                   "| for comparison |" % (fmt(now.get("pack"), "%.1f"), fmt(old.get("pack"), "%.1f"),
                                           fmt(now.get("pack") and old.get("pack") and
                                               now["pack"] / old["pack"])))
    else:
        out.append("| decoding's rate, bench_coder -s on the tar | | | | >= %.1f | not measured "
                   "in this run |" % DECODE_GAIN)
    # Both builds' archives: the same bytes as this build's at the fewest threads.
    diff = sorted("%s at %d" % (i, n) for (i, p, n), s_ in same.items() if p == "before" and not s_)
    if any(p == "before" for (_, p, _) in same):
        out.append("| the build before's archives equal this build's (every input and thread "
                   "count) | | | %s | all equal | %s |" % (
                       "all equal" if not diff else "differ: " + ", ".join(diff),
                       "met" if not diff else "NOT met"))
    out.append("")
    # Unpacking with N threads over one thread, each build against its own one-thread speed.
    head = ["%d%s" % (n, " (all)" if n == all_cores else "") for n in threads]
    out += ["Unpacking with N threads over the same build with %d thread%s (the first column: "
            "its MB/s). Target for this build: at least %.2f at every count, and for the "
            "separate files at least %.1f from %d threads up." % (
                first, "" if first == 1 else "s", KEEPS_PACE, SET_SCALES, SET_SCALES_FROM), "",
            "| input | build | %s | widest spread of its runs | target | |" % " | ".join(head),
            "|---|---|" + "---:|" * len(threads) + "---:|---|---|"]
    for i, title in (("set", "separate files (the corpus, one archive)"),
                     ("small", "small files, tmpfs"), ("small-disk", "small files, the disk"),
                     ("tar", "one big file (the tar)")):
        for p in ("quen", "before"):
            base = speed(inputs, res, i, p, first, "unpack")
            if base is None:
                continue
            cells, ok, spread = [], True, 0.0
            for n in threads:
                v = speed(inputs, res, i, p, n, "unpack")
                if v is None:
                    cells.append("")
                    continue
                spread = max(spread, res[(i, p, n)]["unpack_spread"])
                ratio = v / base
                if n == first:
                    cells.append("%.2f MB/s" % v)
                else:
                    cells.append("%.2f" % ratio)
                    ok = ok and ratio >= KEEPS_PACE and (
                        i != "set" or n < SET_SCALES_FROM or ratio >= SET_SCALES)
            if i == "set" and max(threads) < SET_SCALES_FROM:
                ok = None  # its scaling target was not measured
            target = ">= %.2f" % KEEPS_PACE + (", >= %.1f from %d" % (SET_SCALES, SET_SCALES_FROM)
                                               if i == "set" else "")
            out.append("| %s | %s | %s | %.0f%% | %s | %s |" % (
                title, "this build" if p == "quen" else "before", " | ".join(cells),
                100 * spread, target,
                verdict(ok) if p == "quen" else "for comparison"))
    out.append("")
    # Many small new files against tar -x, one thread, and this build over the one before.
    out += ["Many small new files, unpacked with %d thread%s: time a file against tar -x's (one "
            "tar of them all). Target for this build on the disk: at most %.1f x tar -x." % (
                first, "" if first == 1 else "s", SMALL_DISK_LIMIT), "",
            "| where | tar -x, us a file | this build, us a file | / tar -x | before, us a file "
            "| / tar -x | this / before (time) | target | |",
            "|---|---:|---:|---:|---:|---:|---:|---|---|"]
    for i in SMALL_INPUTS:
        t, q, b = (res.get((i, p, first)) for p in ("tar", "quen", "before"))
        if not t or not q or "unpack" not in t or "unpack" not in q:
            continue
        per = lambda r: 1e6 * r["unpack"] / inputs[i][1]
        has_b = b is not None and "unpack" in b
        ratio = q["unpack"] / t["unpack"]
        out.append("| %s | %.0f | %.0f | %.2f | %s | %s | %s | %s | %s |" % (
            INPUT_TITLES[i], per(t), per(q), ratio, fmt(per(b) if has_b else None, "%.0f"),
            fmt(b["unpack"] / t["unpack"] if has_b else None),
            fmt(q["unpack"] / b["unpack"] if has_b else None),
            "<= %.1f" % SMALL_DISK_LIMIT if i == "small-disk" else "none",
            verdict(ratio <= SMALL_DISK_LIMIT) if i == "small-disk" else "for comparison"))
    return out + [""]


def detail_table(inputs, res, i, progs, threads, all_cores):
    lines = ["| program | pack MB/s | unpack MB/s | bits/byte | pack CPU s | unpack CPU s "
             "| pack peak MiB | unpack peak MiB | serial stage MB/s (pack, unpack decode) |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for p in progs:
        for n in threads:
            r = res.get((i, p, n))
            if r is None:
                continue
            bpb = 8.0 * r["packed"] / inputs[i][0] if r["packed"] >= 0 else None
            serial = ", ".join(fmt(r[d + "_serial"], "%.1f") for d in ("pack", "unpack")
                               if r[d + "_serial"] is not None)
            per = [f % r[k] for k, f in (("decode_ns", "%.1f ns"), ("decode_cycles", "%.0f cycles"))
                   if r.get(k) is not None]
            if per:
                serial += " (%s a number)" % ", ".join(per)
            lines.append("| %s%s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                "" if r["ok"] else "FAIL ", label(p, n, all_cores),
                fmt(speed(inputs, res, i, p, n, "pack")),
                fmt(speed(inputs, res, i, p, n, "unpack")), fmt(bpb, "%.3f"),
                fmt(r["pack_cpu"]), fmt(r["unpack_cpu"]), fmt(r["pack_rss"], "%.1f"),
                fmt(r["unpack_rss"], "%.1f"), serial))
    return lines + [""]


def scaling_table(inputs, res, i, progs, threads, all_cores, d):
    head = ["%d%s" % (n, " (all)" if n == all_cores else "") for n in threads]
    lines = ["| %sing, MB/s | %s |" % (d, " | ".join(head)),
             "|---|" + "---:|" * len(threads)]
    for p in progs:
        if not any((i, p, n) in res for n in threads):
            continue
        cells = []
        for n in threads:
            v = speed(inputs, res, i, p, n, d)
            cells.append("" if v is None else ("%.2f" % v) +
                         ("" if res[(i, p, n)]["ok"] else " FAIL"))
        lines.append("| %s | %s |" % (NAMES[p], " | ".join(cells)))
    return lines + [""]


def small_table(inputs, res, progs, threads, all_cores):
    """Many small files: seconds for the whole set, time a file, and each against tar -x."""
    lines = ["| where | program | pack s | unpack s | unpack us a file | unpack / tar -x |",
             "|---|---|---:|---:|---:|---:|"]
    for i in SMALL_INPUTS:
        tar = res.get((i, "tar", min(threads)))
        for p in ("tar", "quen", "before"):
            for n in threads:
                r = res.get((i, p, n))
                if r is None or "unpack" not in r:
                    continue
                ratio = tar["unpack"] and r["unpack"] / tar["unpack"] if tar and "unpack" in tar else None
                lines.append("| %s | %s%s | %s | %s | %s | %s |" % (
                    INPUT_TITLES[i], "" if r["ok"] else "FAIL ", label(p, n, all_cores),
                    fmt(r.get("pack"), "%.3f"), fmt(r["unpack"], "%.3f"),
                    fmt(1e6 * r["unpack"] / inputs[i][1], "%.0f"), fmt(ratio)))
    return lines + [""]


def main():
    ap = argparse.ArgumentParser()
    for a in ("--raw", "--out", "--inputs", "--programs", "--threads", "--all"):
        ap.add_argument(a, required=True)
    ap.add_argument("--before-name", default="", help="the commit the program before was built from")
    args = ap.parse_args()
    if args.before_name:
        NAMES["before"] = "quen %s" % args.before_name
    inputs, res, same = load(args)
    progs = args.programs.split()
    threads = sorted(int(n) for n in args.threads.split())
    all_cores = int(args.all)
    order = [i for i in args.inputs.split() if any(k[0] == i for k in res)]

    out = ["# quen against peer archivers on many cores", "", "```"] + \
        open(os.path.join(args.raw, "info.txt")).read().splitlines() + ["```", "",
        "Every command with N threads runs pinned (taskset) to the same first N usable cores; "
        "inputs and outputs are on tmpfs. Times are medians of the runs (hyperfine, in rounds "
        "of one run of every command); CPU seconds (user + system) and peak memory (maximum "
        "resident set size) are medians of GNU time's figures for the same runs. MB = 10^6 "
        "bytes. On the set as separate files quen packs all of them into one archive in one "
        "call, while each peer packs a tar stream of them (tar cf - FILES | peer) and unpacks "
        "through tar xf, as users run them; its peak memory is that of the largest process of "
        "the pipe. linux-c is timed with quen only. The small files (cut from the tar, 250 to a "
        "directory) are packed by quen one archive a directory and unpacked the same way, "
        "beside tar cf / tar xf of one tar of them all, on tmpfs and on the disk. The decoding's "
        "rate and its time (and cycles, where the counter can be read) a number are "
        "bench_coder -s's, on one core. FAIL marks a round trip that did not give back the "
        "original (cmp, checked after every round) or a non-zero exit.", ""]
    if res:
        spread, worst = max((r[d + "_spread"], (k[0], label(k[1], k[2], all_cores), d))
                            for k, r in res.items() for d in ("pack", "unpack") if d in r)
        out += ["Noise: the widest spread of one command's runs, (max - min) / median, was "
                "%.0f%% (%s, %s, %s)." % (100 * spread, *worst), ""]
    if any(k[1] == "before" for k in res):
        out += before_lines(inputs, res, same, threads, all_cores, args.raw,
                            args.before_name or "before")
    out += ["## Targets", ""] + target_lines(inputs, res, same, threads, all_cores)
    if any(i in order for i in SMALL_INPUTS):
        out += ["## Many small files (%d files, %.1f MB)" % (
            next(inputs[i][1] for i in SMALL_INPUTS if i in inputs),
            next(inputs[i][0] for i in SMALL_INPUTS if i in inputs) / 1e6), ""]
        out += small_table(inputs, res, progs, threads, all_cores)
    for i in order:
        if i == "linux-c" or i in SMALL_INPUTS:
            continue
        out += ["## All cores (%d), %s (%.1f MB, %d file%s)" % (
            all_cores, INPUT_TITLES[i], inputs[i][0] / 1e6, inputs[i][1],
            "" if inputs[i][1] == 1 else "s"), ""]
        out += detail_table(inputs, res, i, progs, [all_cores], all_cores)
    for i in order:
        if i in SMALL_INPUTS:
            continue
        out += ["## Scaling, %s (%.1f MB)" % (INPUT_TITLES[i], inputs[i][0] / 1e6), ""]
        for d in ("pack", "unpack"):
            out += scaling_table(inputs, res, i, progs, threads, all_cores, d)
        out += ["### Every thread count", ""]
        out += detail_table(inputs, res, i, progs, threads, all_cores)
    open(os.path.join(args.out, "cores.md"), "w").write("\n".join(out))

    # One data block per program that ran: threads, then tar pack, tar unpack, set pack and set
    # unpack in MB/s (NaN where not run or where the round trip failed).
    failed = set()
    with open(os.path.join(args.out, "cores-plot.dat"), "w") as f:
        for p in sorted(progs, key=lambda p: p != "quen"):
            if not any(k[1] == p and k[0] in ("tar", "set") for k in res):
                continue
            f.write("# program %s\n\"%s\" \"\" \"\" \"\" \"\"\n" % (p, NAMES[p]))
            for n in threads:
                cells = []
                for i in ("tar", "set"):
                    for d in ("pack", "unpack"):
                        v = speed(inputs, res, i, p, n, d)
                        if v is not None and not res[(i, p, n)]["ok"]:
                            failed.add(NAMES[p])
                            v = None
                        cells.append("NaN" if v is None else "%.4f" % v)
                # A count at which the program did not run leaves no row, so that its line
                # joins the counts at which it did.
                if any(c != "NaN" for c in cells):
                    f.write("%d %s\n" % (n, " ".join(cells)))
            f.write("\n\n")
    with open(os.path.join(args.out, "cores-plot.inputs"), "w") as f:
        f.write(" ".join(i for i in ("tar", "set") if i in order))
    with open(os.path.join(args.out, "cores-plot.title"), "w") as f:
        f.write("; round trip failed, not shown: " + ", ".join(sorted(failed)) if failed else "")
    print("report: wrote %s" % os.path.join(args.out, "cores.md"))


if __name__ == "__main__":
    main()
