#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Runs two builds of the quen program over the same cases and reports every case where they
# differ: console output (times masked), exit status, the files left behind (names, bytes,
# permission bits, links) and, for packing, the archive's bytes. For a change of the program
# that must keep its behaviour; run by hand, it is not part of ctest:
#   tests/program_sweep.py OLD_QUEN NEW_QUEN [--scratch DIR] [--show N]
# The cases: packing (block sizes, options, missing files, directories, an existing file kept or
# replaced, an unwritable target), then every mode that reads an archive (d, t, l, x into a new
# and into an existing directory) over good archives, crafted ones (unsafe, absolute, directory
# and long names, obstacles in the working directory) and damaged ones (truncations, bit flips,
# bytes after the end, a bad header), each at QUEN_THREADS 1 and 8. Inputs come from a fixed
# seed and the golden archives of tests/golden. Both builds run in the same folder, one after the
# other, so that paths in messages agree. Needs python3 only.
import argparse
import hashlib
import os
import random
import re
import shutil
import stat
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def words(rng, count):
    vocab = ["archive", "block", "sort", "the", "of", "walk", "quen", "stream", "entry", "name",
             "byte", "model", "range", "coder", "\n", "a", "and", "to"]
    return " ".join(rng.choice(vocab) for _ in range(count)).encode()


def make_inputs(rng):
    """The files packing reads: name -> bytes (a name may hold directories)."""
    return {
        "text": words(rng, 3000),
        "random.bin": bytes(rng.getrandbits(8) for _ in range(5000)),
        "empty": b"",
        "one": b"x",
        "runs": b"a" * 4000 + b"b" * 3000 + bytes(range(256)) * 4,
        "sub/inner.txt": words(rng, 400),
        "sub/deeper/leaf": b"leaf\n" * 50,
    }


def write_tree(root, files):
    for name, data in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def snapshot(root):
    """Every entry below root: relative path -> (kind, permission bits, content digest)."""
    out = {}
    for base, dirs, files in os.walk(root):
        for name in sorted(dirs + files):
            path = os.path.join(base, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", oct(st.st_mode & 0o7777))
            else:
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()[:16]
                out[rel] = ("file", oct(st.st_mode & 0o7777), st.st_size, digest)
    return out


def mask(text):
    text = re.sub(r"\t\d+ms", "\tNms", text)
    return re.sub(r"Total time: \d+ms", "Total time: Nms", text)


def run(binary, args, cwd, env_extra, stdin):
    env = dict(os.environ)
    env.pop("QUEN_THREADS", None)
    env.pop("QUEN_MEMORY_LIMIT", None)
    env["QUEN_SYNC"] = "never"  # the same for both builds; disk flushes would only slow the sweep
    env.update(env_extra)
    p = subprocess.run([binary] + args, cwd=cwd, env=env, input=stdin, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=120)
    return p.returncode, mask(p.stdout.decode("latin-1"))


def header(block_size, count):
    return b"!quen" + block_size.to_bytes(4, "little") + bytes([count])


def entry(name, stream):
    return b"\0" + name + b"\0" + stream


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--scratch", default="/tmp/quen-program-sweep")
    ap.add_argument("--show", type=int, default=5, help="differences printed in full")
    opts = ap.parse_args()
    old, new = os.path.abspath(opts.old), os.path.abspath(opts.new)
    rng = random.Random(20270102)
    scratch = opts.scratch
    shutil.rmtree(scratch, ignore_errors=True)
    inputs_dir = os.path.join(scratch, "inputs")
    work = os.path.join(scratch, "work", "here")  # one level down: "../up" stays in scratch
    os.makedirs(inputs_dir)
    inputs = make_inputs(rng)
    write_tree(inputs_dir, inputs)

    # (label, args, the archive placed in the folder (its bytes, or its bytes and where or how)
    #  or None, env, stdin, archive name to compare or None)
    cases = []

    # Packing.
    names = ["text", "random.bin", "empty", "one", "runs", "sub/inner.txt", "sub/deeper/leaf"]
    for threads in ("1", "8"):
        env = {"QUEN_THREADS": threads}
        for opt in ([], ["-b1k"], ["-b4k"], ["-b100k"], ["-b1m"], ["-b0"], ["-b9999m"], ["-z"]):
            cases.append((f"e {opt} t{threads}", ["e"] + opt + ["a.q"] + names, None, env, b"", "a.q"))
        cases.append((f"e missing t{threads}", ["e", "-b1k", "a.q", "text", "nope", "one"], None, env,
                      b"", "a.q"))
        cases.append((f"e directory t{threads}", ["e", "-b1k", "a.q", "sub", "one"], None, env, b"",
                      "a.q"))
        cases.append((f"e itself t{threads}", ["e", "-b1k", "a.q", "one", "a.q"], None, env, b"",
                      "a.q"))
        for answer in (b"n", b"y"):
            cases.append((f"e over text {answer} t{threads}", ["e", "-b1k", "text", "one", "runs"],
                          None, env, answer, "text"))
        cases.append((f"e no dir t{threads}", ["e", "a.q/x", "one"], None, env, b"", None))
        cases.append((f"e usage t{threads}", ["e", "a.q"], None, env, b"", None))
        cases.append((f"e usage2 t{threads}", ["e"], None, env, b"", None))
        cases.append((f"e mem cap t{threads}", ["e", "-b4m", "a.q", "text"], None,
                      dict(env, QUEN_MEMORY_LIMIT="4m"), b"", "a.q"))
        cases.append((f"e bad env t{threads}", ["e", "-b1k", "a.q", "one"], None,
                      {"QUEN_THREADS": "zero", "QUEN_MEMORY_LIMIT": "12x"}, b"", "a.q"))

    # Archives to read, packed by the old build.
    def packed(args):
        d = os.path.join(scratch, "pack")
        shutil.rmtree(d, ignore_errors=True)
        shutil.copytree(inputs_dir, d)
        subprocess.run([old, "e"] + args, cwd=d, stdout=subprocess.DEVNULL, input=b"", check=True)
        with open(os.path.join(d, "a.q"), "rb") as f:
            return f.read()

    archives = {
        "all-1k": packed(["-b1k", "a.q"] + names),
        "all-4m": packed(["a.q"] + names),
        "text-4k": packed(["-b4k", "a.q", "text", "runs"]),
    }
    one = packed(["-b1k", "a.q", "one"])
    one_stream = one[len(header(0, 0)) + len(b"\0one\0"):]
    archives["crafted-names"] = header(1024, 9) + b"".join([
        entry(b"../up", one_stream), entry(b"/abs/name", one_stream), entry(b"dir/", one_stream),
        entry(b".", one_stream), entry(b"a/./b//c", one_stream), entry(b"ok", one_stream),
        entry(b"ctl\x01\x7fname", one_stream), entry(b"x" * 199, one_stream)]) + b"\xff"
    archives["crafted-missing"] = header(1024, 3) + b"\xff" + entry(b"ok", one_stream) + b"\xff"
    for name in sorted(os.listdir(os.path.join(HERE, "golden"))):
        with open(os.path.join(HERE, "golden", name), "rb") as f:
            archives["golden-" + name] = f.read()
    # Damage: truncations, bit flips, trailing bytes, a bad header.
    base = archives["all-1k"]
    cuts = sorted(set([0, 3, 5, 9, 10, 11, 13, 20, len(base) // 3, len(base) // 2, len(base) - 2,
                       len(base) - 1] + [rng.randrange(len(base)) for _ in range(10)]))
    for cut in cuts:
        archives[f"cut-{cut}"] = base[:cut]
    for i in range(24):
        pos = rng.randrange(10, len(base))
        flipped = bytearray(base)
        flipped[pos] ^= 1 << rng.randrange(8)
        archives[f"flip-{pos}"] = bytes(flipped)
    for pos in range(5, 40):  # the header, the count, the first markers and names
        for bit in (0, 7):
            flipped = bytearray(base)
            flipped[pos] ^= 1 << bit
            archives[f"flip-{pos}.{bit}"] = bytes(flipped)
    archives["trailing-1"] = base + b"\0"
    archives["trailing-1000"] = base + bytes(rng.getrandbits(8) for _ in range(1000))
    archives["bad-signature"] = b"!quem" + base[5:]
    archives["bad-block-size"] = header(0x10000001, 1) + base[10:]
    archives["empty-file"] = b""

    # Obstacles in the working directory for d and x.
    def obstacles(d):
        with open(os.path.join(d, "_text"), "wb") as f:
            f.write(b"old contents")
        os.chmod(os.path.join(d, "_text"), 0o600)
        with open(os.path.join(d, "_sub"), "wb") as f:
            f.write(b"a file where d wants a directory")
        os.makedirs(os.path.join(d, "out", "sub"))
        with open(os.path.join(d, "out", "text"), "wb") as f:
            f.write(b"old")
        os.makedirs(os.path.join(d, "out", "runs"))  # a directory where x writes a file
        os.symlink("/nonexistent", os.path.join(d, "_one"))
        os.symlink(os.path.join(d, "elsewhere"), os.path.join(d, "out", "sub", "deeper"))
        os.makedirs(os.path.join(d, "elsewhere"))
        os.makedirs(os.path.join(d, "out2"))
        with open(os.path.join(d, "out2", "sub"), "wb") as f:
            f.write(b"a file where x wants a directory")

    for label, data in archives.items():
        for threads in ("1", "8"):
            env = {"QUEN_THREADS": threads}
            for mode in (["d"], ["t"], ["l"], ["x"], ["x", "out"]):
                cases.append((f"{' '.join(mode)} {label} t{threads}", [mode[0], "a.q"] + mode[1:],
                              data, env, b"", None))
    for threads in ("1", "8"):
        env = {"QUEN_THREADS": threads}
        for mode in (["d"], ["x"], ["x", "out"], ["x", "out2"]):
            cases.append((f"{' '.join(mode)} obstacles t{threads}", [mode[0], "a.q"] + mode[1:],
                          (archives["all-1k"], obstacles), env, b"", None))
        # The archive itself as an entry's output: named _one for d.
        cases.append((f"d onto itself t{threads}", ["d", "_one"], (archives["all-1k"], "as-one"),
                      env, b"", None))
        cases.append((f"x onto itself t{threads}", ["x", "one"], (archives["all-1k"], "as-plain-one"),
                      env, b"", None))
        cases.append((f"d missing t{threads}", ["d", "nope.q"], None, env, b"", None))
        cases.append((f"x not dir t{threads}", ["x", "a.q", "text"], archives["all-1k"], env, b"",
                      None))
        for mode in ("d", "t", "l", "x"):
            cases.append((f"{mode} mem cap t{threads}", [mode, "a.q"], archives["all-4m"],
                          dict(env, QUEN_MEMORY_LIMIT="1m"), b"", None))
    # An unwritable working directory, which keeps out only a user other than root.
    if os.geteuid() != 0:
        cases.append(("d read-only dir", ["d", "a.q"], (archives["all-1k"], "read-only"), {}, b"",
                      None))

    def setup(d, archive):
        shutil.copytree(inputs_dir, d)
        if archive is None:
            return
        data, extra = archive if isinstance(archive, tuple) else (archive, None)
        target = {"as-one": "_one", "as-plain-one": "one"}.get(extra, "a.q")
        with open(os.path.join(d, target), "wb") as f:
            f.write(data)
        if callable(extra):
            with open(os.path.join(d, "a.q"), "wb") as f:
                f.write(data)
            extra(d)
        if extra == "read-only":
            os.chmod(d, 0o555)

    differences = []
    for label, args, archive, env, stdin, archive_name in cases:
        results = []
        for binary in (old, new):
            if os.path.exists(work):
                os.chmod(work, 0o755)
                shutil.rmtree(os.path.dirname(work))
            setup(work, archive)
            status, output = run(binary, args, work, env, stdin)
            os.chmod(work, 0o755)
            results.append((status, output, snapshot(os.path.dirname(work))))
        if results[0] != results[1]:
            differences.append((label, results))
    print(f"{len(cases)} cases, {len(differences)} with differences")
    for label, (a, b) in differences[:opts.show]:
        print(f"--- {label}")
        if a[0] != b[0]:
            print(f"  status {a[0]} -> {b[0]}")
        if a[1] != b[1]:
            print(f"  output old: {a[1]!r}\n  output new: {b[1]!r}")
        if a[2] != b[2]:
            keys = sorted(set(a[2]) | set(b[2]))
            for k in keys:
                if a[2].get(k) != b[2].get(k):
                    print(f"  file {k}: {a[2].get(k)} -> {b[2].get(k)}")
    for label, _ in differences[opts.show:]:
        print(f"--- {label} (not shown)")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
