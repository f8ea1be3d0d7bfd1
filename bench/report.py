#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns the raw results of bench/run.sh into bench.md (markdown tables and the target ratios)
and plot.dat (one line per program for bench/plot.gp).

Reads from --raw: FILE.pack.R.json and FILE.unpack.R.json for the rounds R = 1, 2, ...
(hyperfine exports of one run of every program, each result named after its program),
FILE.PROG.pack.rss and FILE.PROG.unpack.rss (GNU time's peak RSS in KiB, one line per run),
sizes.tsv (file, program, packed bytes or -1, ok or FAIL) and info.txt; and the corpus MANIFEST
for the sizes and kinds (real or generated) of the files.
Speeds are in MB/s with 1 MB = 10^6 bytes; memory is in MiB.
"""
import argparse
import json
import os
import statistics

BLOCK = 4 << 20  # quen's default block size, the one the benchmark packs with
LABELS = {"quen": "quen", "bzip2": "bzip2 -9", "bzip3": "bzip3 -b 4", "xz": "xz -9",
          "zstd": "zstd -19", "gzip": "gzip -9"}


def load(args):
    manifest = {}
    for line in open(os.path.join(args.corpus, "MANIFEST")):
        if line.strip() and not line.startswith("#"):
            name, size, _, kind = line.split("\t")[:4]
            manifest[name] = (int(size), kind)
    files, progs = args.files.split(), args.programs.split()
    res = {}  # (file, prog) -> dict
    for f in files:
        for d in ("pack", "unpack"):
            times, codes = {}, {}  # program -> the times and exit codes of all rounds
            for r in range(1, 1 << 30):
                path = os.path.join(args.raw, "%s.%s.%d.json" % (f, d, r))
                if not os.path.exists(path):
                    break
                for one in json.load(open(path))["results"]:
                    p = one["command"]
                    times.setdefault(p, []).extend(one["times"])
                    # None: killed by a signal
                    codes.setdefault(p, []).extend(1 if c is None else abs(c)
                                                   for c in one["exit_codes"])
            for p in times:
                median = statistics.median(times[p])
                res.setdefault((f, p), {})[d] = median
                res[(f, p)][d + "_spread"] = (max(times[p]) - min(times[p])) / median
                res[(f, p)][d + "_exit"] = max(codes[p])
                rss = [int(l) for l in open(os.path.join(args.raw, "%s.%s.%s.rss" % (f, p, d)))
                       if l.strip().isdigit()]
                res[(f, p)][d + "_rss"] = statistics.median(rss) / 1024 if rss else None
    for line in open(os.path.join(args.raw, "sizes.tsv")):
        f, p, size, ok = line.rstrip("\n").split("\t")
        res[(f, p)]["packed"] = int(size)
        res[(f, p)]["ok"] = ok == "ok" and res[(f, p)]["pack_exit"] == 0 and \
            res[(f, p)]["unpack_exit"] == 0
    return manifest, files, progs, res


def totals(manifest, files, progs, res):
    """Per program over a list of files: bits per byte, speeds, peak memory, all ok."""
    out = {}
    for p in progs:
        rows = [res[(f, p)] for f in files]
        orig = sum(manifest[f][0] for f in files)
        packed = sum(max(r["packed"], 0) for r in rows)
        mem = [r[k] for r in rows for k in ("pack_rss", "unpack_rss") if r[k] is not None]
        missing = any(r["packed"] < 0 for r in rows)  # a program that wrote no archive
        out[p] = {"bpb": None if missing else 8.0 * packed / orig,
                  "pack": orig / 1e6 / sum(r["pack"] for r in rows),
                  "unpack": orig / 1e6 / sum(r["unpack"] for r in rows),
                  "pack_rss": max((r["pack_rss"] or 0) for r in rows),
                  "unpack_rss": max((r["unpack_rss"] or 0) for r in rows),
                  "ok": all(r["ok"] for r in rows), "mem": max(mem) if mem else 0}
    return out


def table(title, files, progs, manifest, res, tot, cell, tcell):
    lines = ["### " + title, "",
             "| file | MiB | " + " | ".join(LABELS[p] for p in progs) + " |",
             "|---|---:|" + "---:|" * len(progs)]
    for f in files:
        r = [cell(res[(f, p)], manifest[f][0]) for p in progs]
        lines.append("| %s | %.2f | %s |" % (f, manifest[f][0] / 1048576, " | ".join(r)))
    for name, t in tot:
        r = [tcell(t[p]) + ("" if t[p]["ok"] else " *") for p in progs]
        lines.append("| **%s** | | %s |" % (name, " | ".join(r)))
    return lines + [""]


def ratio_lines(manifest, real, gen, res, t, which):
    """The figures that quen's speed and memory targets are judged by, over the files `which`."""
    if "quen" not in t:
        return ["quen was not run, so there are no target figures.", ""]
    q = t["quen"]
    rows = []
    works = all(res[(f, "quen")]["ok"] for f in real + gen)

    def add(what, value, target, met):
        verdict = ("met" if met else "NOT met") if works else "no verdict (round trip failed)"
        rows.append("| %s | %s | %s | %s |" % (what, value, target, verdict))

    if "bzip2" in t:
        v = q["pack"] / t["bzip2"]["pack"]
        add("pack speed, quen / bzip2 -9 (%s)" % which, "%.2f" % v, ">= 1.5", v >= 1.5)
        v = q["unpack"] / t["bzip2"]["unpack"]
        add("unpack speed, quen / bzip2 -d (%s)" % which, "%.2f" % v, ">= 1.0", v >= 1.0)
    if "bzip3" in t:
        v = q["pack"] / t["bzip3"]["pack"]
        add("pack speed, quen / bzip3 -b 4 -j 1 (%s)" % which, "%.2f" % v, "> 1.0", v > 1.0)
    if gen and real:
        per_byte_real = sum(res[(f, "quen")]["pack"] for f in real) / \
            sum(manifest[f][0] for f in real)
        slow = max(gen, key=lambda f: res[(f, "quen")]["pack"] / manifest[f][0])
        v = res[(slow, "quen")]["pack"] / manifest[slow][0] / per_byte_real
        add("pack time per byte, slowest generated file (%s) / real files" % slow, "%.2f" % v,
            "<= 3.0", v <= 3.0)
    limit = (6.2 * BLOCK + 2 * 1048576) / 1048576
    for d in ("pack", "unpack"):
        m = max((res[(f, "quen")][d + "_rss"] or 0) for f in real + gen)
        add("peak memory %sing / block size (%.1f MiB / 4 MiB)" % (d, m), "%.2f" % (m / 4),
            "<= 6.7 (%.1f MiB)" % limit, m <= limit)
    lines = ["| figure | value | target | |", "|---|---:|---|---|"] + rows + [""]
    if not works:
        lines += ["quen failed a round trip, so these figures do not describe a working "
                  "archiver.", ""]
    return lines


def main():
    ap = argparse.ArgumentParser()
    for a in ("--corpus", "--raw", "--out", "--files", "--programs"):
        ap.add_argument(a, required=True)
    args = ap.parse_args()
    manifest, files, progs, res = load(args)
    real = [f for f in files if manifest[f][1] == "real"]
    gen = [f for f in files if manifest[f][1] == "generated"]
    tot_real = totals(manifest, real, progs, res) if real else None
    tot_all = totals(manifest, files, progs, res)
    tot = ([("real files", tot_real)] if real else []) + [("all files", tot_all)]

    def mark(r, text):
        return text if r["ok"] else "FAIL " + text

    out = ["# quen against peer archivers", "", "```"] + \
        open(os.path.join(args.raw, "info.txt")).read().splitlines() + ["```", "",
        "Times are medians of the runs above (hyperfine, in rounds of one run of every program), "
        "peak memory the median of GNU time's maximum resident set size over the same runs. "
        "MB = 10^6 bytes. FAIL marks a round trip "
        "that did not give back the original (cmp) or a non-zero exit; * marks a total that "
        "includes one.", ""]
    t, which = (tot_real, "real files") if real else (tot_all, "all files")
    spread, worst = max((res[k][d + "_spread"], (k[0], k[1], d)) for k in res
                        for d in ("pack", "unpack"))
    out += ["Noise: the widest spread of one command's runs, (max - min) / median, was %.0f%% "
            "(%s, %s, %s)." % (100 * spread, *worst), ""]
    out += ["## Targets", ""] + ratio_lines(manifest, real, gen, res, t, which)
    out += ["## Per file", ""]
    out += table("Bits per byte (8 x packed / original)", files, progs, manifest, res, tot,
                 lambda r, n: mark(r, "%.3f" % (8.0 * r["packed"] / n)) if r["packed"] >= 0
                 else "FAIL (no archive)",
                 lambda t: "FAIL" if t["bpb"] is None else "%.3f" % t["bpb"])
    out += table("Pack speed, MB/s", files, progs, manifest, res, tot,
                 lambda r, n: "%.2f" % (n / 1e6 / r["pack"]), lambda t: "%.2f" % t["pack"])
    out += table("Unpack speed, MB/s", files, progs, manifest, res, tot,
                 lambda r, n: "%.2f" % (n / 1e6 / r["unpack"]), lambda t: "%.2f" % t["unpack"])
    for d in ("pack", "unpack"):
        out += table("Peak memory %sing, MiB" % d, files, progs, manifest, res, tot,
                     lambda r, n, d=d: "%.1f" % (r[d + "_rss"] or 0),
                     lambda t, d=d: "%.1f" % t[d + "_rss"])
    open(os.path.join(args.out, "bench.md"), "w").write("\n".join(out))

    # The picture shows the real files when there are any; programs that failed are left out.
    with open(os.path.join(args.out, "plot.dat"), "w") as f:
        f.write("# %s: label bits/byte pack-MB/s unpack-MB/s\n" % which)
        for p in progs:
            if t[p]["ok"]:
                f.write('"%s" %.4f %.4f %.4f\n' % (LABELS[p], t[p]["bpb"], t[p]["pack"],
                                                   t[p]["unpack"]))
    failed = [p for p in progs if not t[p]["ok"]]
    with open(os.path.join(args.out, "plot.title"), "w") as f:
        f.write("%s%s" % (which, ("; round trip failed, not shown: " + ", ".join(failed))
                          if failed else ""))
    print("report: wrote %s" % os.path.join(args.out, "bench.md"))


if __name__ == "__main__":
    main()
