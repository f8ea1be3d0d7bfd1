#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Builds the benchmark corpus in one directory and writes its manifest MANIFEST (name, size,
sha256, kind, source).

Relies on Debian's linux-source-6.1 (its tarball under /usr/src), wamerican, the man pages under
/usr/share/man and the ELF files under /usr/bin and /usr/lib. Every list is sorted by byte value
of the path, so the same machine gives the same corpus; the generated files depend on fixed seeds
only. A directory whose manifest still matches its files is left as it is.

usage: corpus.py DIR [--force]
"""
import glob
import gzip
import hashlib
import os
import random
import sys
import tarfile

MIB = 1 << 20
GEN_SIZE = 4 * MIB
MANIFEST = "MANIFEST"

# name, cut size (None: the whole file), what it is; in table order.
REAL = [
    ("linux-c", 32 * MIB, "C sources (.c, .h) of linux-source-6.1, sorted by path, concatenated"),
    ("elf-tar", 16 * MIB, "tar of ELF executables and libraries of /usr/bin and /usr/lib"),
    ("man-text", 8 * MIB, "man page sources of /usr/share/man/man1..8, sorted, decompressed"),
    ("words", None, "the wamerican word list /usr/share/dict/american-english"),
]
GENERATED = [
    ("one-byte", "4 MiB of the byte 'a'"),
    ("period-7", "4 MiB of the 7 bytes 'abcdefg' repeated"),
    ("rep-1000", "one random 1000-byte string (seed 1000) repeated to 4 MiB"),
    ("random", "4 MiB of random bytes (seed 1)"),
]
LINUX_TAR = "/usr/src/linux-source-6.1.tar.xz"
WORDS = "/usr/share/dict/american-english"


def die(msg):
    sys.exit("corpus: " + msg)


def sorted_members(path, want):
    """Names and sizes of the regular members of a tar for which want(name) holds, sorted."""
    found = []
    with tarfile.open(path, "r|*") as tar:
        for m in tar:
            if m.isreg() and want(m.name):
                found.append((m.name.encode("utf-8", "surrogateescape"), m.name, m.size))
    found.sort()
    return [(name, size) for _, name, size in found]


def linux_c(out):
    """The first 32 MiB of all .c and .h files of the kernel tarball, in path order."""
    if not os.path.exists(LINUX_TAR):
        die(LINUX_TAR + " is missing (apt-get install linux-source-6.1)")
    members = sorted_members(LINUX_TAR, lambda n: n.endswith((".c", ".h")))
    need, total = set(), 0
    for name, size in members:  # the prefix of the sorted list that covers the cut
        if total >= 32 * MIB:
            break
        need.add(name)
        total += size
    data = {}
    with tarfile.open(LINUX_TAR, "r|*") as tar:  # second pass: read only the chosen files
        for m in tar:
            if m.isreg() and m.name in need:
                data[m.name] = tar.extractfile(m).read()
    with open(out, "wb") as f:
        left = 32 * MIB
        for name, _ in members:
            if left == 0:
                break
            if name in need:
                chunk = data[name][:left]
                f.write(chunk)
                left -= len(chunk)
    if left:
        die("the kernel sources gave less than 32 MiB")


def is_elf(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def elf_files(root, budget, max_size):
    """Sorted regular ELF files under root, no larger than max_size each, until budget bytes."""
    paths = []
    for d, dirs, files in os.walk(root):
        dirs.sort()
        for n in files:
            paths.append(os.path.join(d, n))
    paths.sort(key=lambda p: p.encode("utf-8", "surrogateescape"))
    chosen, total = [], 0
    for p in paths:
        if total >= budget:
            break
        if os.path.islink(p) or not os.path.isfile(p):
            continue
        size = os.path.getsize(p)
        if 0 < size <= max_size and is_elf(p):
            chosen.append(p)
            total += size
    return chosen


def elf_tar(out, work):
    """A tar of executables and libraries, half from each directory, cut to 16 MiB."""
    files = elf_files("/usr/bin", 9 * MIB, 2 * MIB) + elf_files("/usr/lib", 9 * MIB, 2 * MIB)
    files.sort(key=lambda p: p.encode("utf-8", "surrogateescape"))
    listing = os.path.join(work, "elf-list")
    with open(listing, "wb") as f:
        f.write(b"".join(p.lstrip("/").encode("utf-8", "surrogateescape") + b"\0" for p in files))
    full = os.path.join(work, "elf-full.tar")
    cmd = ("tar -cf '%s' -C / --null --no-recursion --sort=name --mtime=@0 --owner=0 --group=0 "
           "--numeric-owner -T '%s'" % (full, listing))
    if os.system(cmd) != 0:
        die("tar of the ELF files failed")
    cut(full, out, 16 * MIB)
    os.remove(full)
    os.remove(listing)


def man_text(out):
    """Man page sources, decompressed, in path order, cut to 8 MiB."""
    pages = sorted(p for s in range(1, 9) for p in glob.glob("/usr/share/man/man%d/*" % s)
                   if os.path.isfile(p) and not os.path.islink(p))
    left = 8 * MIB
    with open(out, "wb") as f:
        for p in pages:
            if left == 0:
                break
            try:
                data = gzip.open(p).read() if p.endswith(".gz") else open(p, "rb").read()
            except (OSError, EOFError):
                continue
            f.write(data[:left])
            left -= len(data[:left])
    if left:
        die("the man pages gave less than 8 MiB (apt-get install manpages manpages-dev)")


def cut(src, out, size):
    with open(src, "rb") as f:
        data = f.read(size)
    if len(data) < size:
        die("%s holds less than %d bytes" % (src, size))
    with open(out, "wb") as f:
        f.write(data)


def generated(name):
    if name == "one-byte":
        return b"a" * GEN_SIZE
    if name == "period-7":
        return (b"abcdefg" * (GEN_SIZE // 7 + 1))[:GEN_SIZE]
    if name == "rep-1000":
        unit = random.Random(1000).getrandbits(8000).to_bytes(1000, "little")
        return (unit * (GEN_SIZE // 1000 + 1))[:GEN_SIZE]
    return random.Random(1).getrandbits(8 * GEN_SIZE).to_bytes(GEN_SIZE, "little")


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(MIB), b""):
            h.update(chunk)
    return h.hexdigest()


def manifest_ok(d):
    """True when the manifest lists every corpus file with its present size and digest."""
    try:
        lines = open(os.path.join(d, MANIFEST)).read().splitlines()
    except OSError:
        return False
    rows = [l.split("\t") for l in lines if l and not l.startswith("#")]
    names = [r[0] for r in REAL] + [g[0] for g in GENERATED]
    if [r[0] for r in rows] != names:
        return False
    for name, size, digest, *_ in rows:
        p = os.path.join(d, name)
        if not os.path.isfile(p) or os.path.getsize(p) != int(size) or sha256(p) != digest:
            return False
    return True


def main():
    args = [a for a in sys.argv[1:] if a != "--force"]
    if len(args) != 1:
        die("usage: corpus.py DIR [--force]")
    d = args[0]
    if "--force" not in sys.argv and manifest_ok(d):
        print("corpus: %s is up to date" % d)
        return
    os.makedirs(d, exist_ok=True)
    builders = {"linux-c": lambda p: linux_c(p), "elf-tar": lambda p: elf_tar(p, d),
                "man-text": man_text, "words": lambda p: cut(WORDS, p, os.path.getsize(WORDS))}
    for name, _, _ in REAL:
        print("corpus: building %s" % name, flush=True)
        builders[name](os.path.join(d, name))
    for name, _ in GENERATED:
        with open(os.path.join(d, name), "wb") as f:
            f.write(generated(name))
    with open(os.path.join(d, MANIFEST), "w") as f:
        f.write("# name\tbytes\tsha256\tkind\tsource\n")
        for name, _, what in REAL:
            p = os.path.join(d, name)
            f.write("%s\t%d\t%s\treal\t%s\n" % (name, os.path.getsize(p), sha256(p), what))
        for name, what in GENERATED:
            p = os.path.join(d, name)
            f.write("%s\t%d\t%s\tgenerated\t%s\n" % (name, os.path.getsize(p), sha256(p), what))
    print("corpus: wrote %s" % os.path.join(d, MANIFEST))


if __name__ == "__main__":
    main()
