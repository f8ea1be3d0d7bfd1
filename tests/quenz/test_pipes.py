# SPDX-License-Identifier: MIT
# quenz in pipes and under tar: round trips with standard input fed and standard output read in
# random chunk sizes, at 1 and 8 threads; GNU tar's -I and bsdtar's --use-compress-program
# round trips of a generated tree; a closed pipe (SIGPIPE, and EPIPE when it is ignored).
import os
import shutil
import signal
import subprocess
import unittest

from quenz_util import BIN, QUENZ, Scratch, noise, run, run_chunked, text


class ChunkedPipes(Scratch):
    def test_round_trips_through_pipes_in_random_chunks(self):
        block = 1024
        sizes = [0, 1, block - 1, block, block + 1, 7 * block + 3, 70000]
        for threads in ("1", "8"):
            for i, size in enumerate(sizes):
                with self.subTest(threads=threads, size=size):
                    data = text(size, seed=i) if i % 2 else noise(size, seed=i)
                    packed = run_chunked(["-T", threads, "-b1k"], data, seed=100 + i)
                    self.assertEqual(packed.status, 0, packed)
                    self.assertEqual(packed.out, run(["-T1", "-b1k"], input=data).out)
                    back = run_chunked(["-d", "-T", threads], packed.out, seed=200 + i)
                    self.assertEqual(back.status, 0, back)
                    self.assertEqual(back.out, data)
                    self.assertEqual(back.err, "")

    def test_blocks_are_full_however_the_pipe_delivers(self):
        # Pieces far smaller than a block, each read alone: the archive is still that of the
        # whole input at once.
        data = text(4000, seed=9)
        r = run_chunked(["-b1k"], data, seed=3, pause=0.005, sizes=(100, 250))
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.out, run(["-b1k"], input=data).out)


def make_tree(root):
    """A small tree: nested directories, text and noise of several sizes, an empty file, an
    empty directory and a symbolic link."""
    os.makedirs(os.path.join(root, "a", "b", "c"))
    os.makedirs(os.path.join(root, "empty"))
    files = {"a/t.txt": text(20000, 1), "a/b/n.bin": noise(5000, 2), "a/b/c/e": b"",
             "top": text(300, 3), "a/b/c/big": text(150000, 4) + noise(2000, 5)}
    for name, data in files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    os.symlink("t.txt", os.path.join(root, "a", "link"))


def tree_of(root):
    """Every entry below root: kind and contents (a link's target)."""
    found = {}
    for dirpath, dirs, names in os.walk(root):
        for name in dirs + names:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                found[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                found[rel] = ("dir", None)
            else:
                with open(path, "rb") as f:
                    found[rel] = ("file", f.read())
    return found


class Tar(Scratch):
    def setUp(self):
        super().setUp()
        make_tree(self.path("tree"))
        self.env = dict(os.environ, PATH=BIN + os.pathsep + os.environ.get("PATH", ""))
        self.env.pop("QUEN_THREADS", None)

    def tar(self, program, *args):
        p = subprocess.run([program] + list(args), cwd=self.dir, env=self.env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        return p.stdout.decode()

    # (program, how it is told to pack, how to unpack)
    CASES = [("tar", ["-I", "quenz"], ["-I", "quenz"]),
             ("tar", ["-I", "quenz -T 8 -b 64k"], ["-I", "unquenz"]),
             ("bsdtar", ["--use-compress-program=quenz"], ["--use-compress-program=quenz -d"])]

    def test_tar_round_trips(self):
        want = tree_of(self.path("tree"))
        for i, (program, pack, unpack) in enumerate(self.CASES):
            if shutil.which(program) is None:
                self.skipTest(program + " is not installed (CI installs tar and libarchive-tools)")
            with self.subTest(program=program, pack=pack):
                archive = "t%d.tar.qn" % i
                out = "out%d" % i
                os.mkdir(self.path(out))
                self.tar(program, *pack, "-cf", archive, "tree")
                with open(self.path(archive), "rb") as f:
                    self.assertEqual(f.read(5), b"!quen")
                self.tar(program, *unpack, "-xf", archive, "-C", out)
                self.assertEqual(tree_of(self.path(out + "/tree")), want)
                listed = self.tar(program, *unpack, "-tf", archive).split()
                self.assertIn("tree/a/b/c/big", listed)
                self.assertEqual(len(listed), len(want) + 1)  # tree/ itself
        # quen itself unpacks what quenz wrote under tar.
        r = run(["x", "t0.tar.qn", "qx"], cwd=self.dir, program=os.environ["QUEN"])
        self.assertEqual(r.status, 0)
        self.tar("tar", "-xf", "qx/data", "-C", "out0", "--one-top-level=again")
        self.assertEqual(tree_of(self.path("out0/again/tree")), want)


class ClosedPipe(Scratch):
    def test_a_closed_pipe_ends_the_run(self):
        data = text(3 << 20, 7)
        self.write("a.qn", run(["-b", "256k"], input=data).out)
        for ignored in (False, True):
            for args in (["-dc", "a.qn"], ["-c"]):
                with self.subTest(sigpipe_ignored=ignored, args=args):
                    def child_setup():
                        if ignored:
                            signal.signal(signal.SIGPIPE, signal.SIG_IGN)
                    p = subprocess.Popen([QUENZ, "-T", "2"] + args, cwd=self.dir,
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, preexec_fn=child_setup)
                    if args == ["-c"]:
                        args = ["-c", "-"]
                    try:
                        if "-" in args:
                            p.stdin.write(data[:1 << 20])
                        p.stdin.close()
                    except BrokenPipeError:
                        pass
                    head = p.stdout.read(10)  # as `| head -c 10`
                    p.stdout.close()
                    err = p.stderr.read().decode()
                    p.stderr.close()
                    status = p.wait(timeout=60)
                    self.assertEqual(len(head), 10)
                    if ignored:
                        self.assertEqual(status, 1, err)
                        self.assertIn("Broken pipe", err)
                    else:
                        self.assertEqual(status, -signal.SIGPIPE, err)
                    self.assertEqual(self.listing(), ["a.qn"])


if __name__ == "__main__":
    unittest.main()
