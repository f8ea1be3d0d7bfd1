# SPDX-License-Identifier: MIT
# quenz on bad input and in bad conditions: damaged and truncated archives at 1 and 8 threads
# (status 1, the library's message with the file's name, no file left and an existing one
# untouched, what went to a pipe kept), a full disk (a small tmpfs, as root), and signals in
# the middle of a file.
import os
import signal
import subprocess
import tempfile
import time
import unittest

from quenz_util import QUEN, QUENZ, Scratch, run, text

DATA = text(20000, seed=21)


def leftovers(directory):
    return [n for n in os.listdir(directory) if n.startswith(".quen-")]


def making_output(directory, pid):
    """True once process pid has its output open in directory: a temporary name there, or (a
    new file made without a name) an open descriptor of a deleted file there."""
    if leftovers(directory):
        return True
    fds = "/proc/%d/fd" % pid
    try:
        targets = [os.readlink(os.path.join(fds, fd)) for fd in os.listdir(fds)]
    except OSError:
        return False
    return any(t.startswith(os.path.realpath(directory) + "/#") for t in targets)


class Damage(Scratch):
    def setUp(self):
        super().setUp()
        self.archive = run(["-b1k"], input=DATA).out
        self.assertEqual(self.archive[:5], b"!quen")

    def check_refused(self, damaged, threads, why):
        """Unpacking damaged fails at threads, from a file (an old output stays as it was) and
        from a pipe (a prefix of the data written); -t fails too."""
        self.write("f.qn", damaged)
        self.write("f", b"old")
        r = self.quenz("-d", "-f", "-T", threads, "f.qn")
        self.assertEqual(r.status, 1, (why, r))
        self.assertTrue(r.err.startswith("quenz: f.qn: "), (why, r))
        self.assertEqual(self.read("f"), b"old", why)
        os.remove(self.path("f"))
        r = self.quenz("-d", "-T", threads, "f.qn")
        self.assertEqual(r.status, 1, (why, r))
        self.assertEqual(self.listing(), ["f.qn"], why)
        r = self.quenz("-d", "-T", threads, input=damaged)
        self.assertEqual(r.status, 1, (why, r))
        self.assertTrue(DATA.startswith(r.out), why)
        self.assertEqual(self.quenz("-t", "-T", threads, "f.qn").status, 1, why)
        return r.err

    def test_truncated_archives(self):
        n = len(self.archive)
        # In the header, before the entry, inside the name, inside the stream, one byte short.
        cuts = [3, 9, 10, 12, 15, n // 3, n // 2, n - 2, n - 1]
        for threads in ("1", "8"):
            for cut in cuts:
                with self.subTest(threads=threads, cut=cut):
                    err = self.check_refused(self.archive[:cut], threads, "cut %d" % cut)
                    if cut >= 20:
                        self.assertIn("the input ends inside a coded stream", err)

    def test_damaged_archives_fail_where_quen_t_finds_damage(self):
        found = 0
        for pos in range(16, len(self.archive), 97):
            damaged = bytearray(self.archive)
            damaged[pos] ^= 1 << (pos % 8)
            self.write("d.qn", bytes(damaged))
            whole = run(["t", "d.qn"], cwd=self.dir, program=QUEN).status == 0
            os.remove(self.path("d.qn"))
            for threads in ("1", "8"):
                with self.subTest(pos=pos, threads=threads):
                    if whole:
                        r = self.quenz("-dc", "-T", threads, input=bytes(damaged))
                        self.assertEqual(r.status, 0, r)
                    else:
                        self.check_refused(bytes(damaged), threads, "flip at %d" % pos)
            found += not whole
        self.assertGreater(found, 10)  # the flips do reach the checks


class FullDisk(Scratch):
    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        self.disk = tempfile.mkdtemp(prefix="quenz-disk-")
        p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=96k", "tmpfs", self.disk],
                           stderr=subprocess.PIPE)
        if p.returncode != 0:
            os.rmdir(self.disk)
            self.skipTest("no tmpfs could be mounted: " + p.stderr.decode())

    def tearDown(self):
        subprocess.run(["umount", self.disk])
        os.rmdir(self.disk)
        super().tearDown()

    def fill(self, room):
        """Fills the disk but for about room bytes."""
        fd = os.open(os.path.join(self.disk, "filler"), os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while os.write(fd, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass
        os.close(fd)
        os.truncate(os.path.join(self.disk, "filler"),
                    max(0, os.path.getsize(os.path.join(self.disk, "filler")) - room))

    def test_a_full_disk_leaves_no_file_and_keeps_the_input(self):
        big = text(20000, 5) * 20
        packed = run(["-b1m"], input=big).out
        self.assertLess(len(packed), 30000)
        # (input name, its bytes, arguments, room left): unpacking fails in mid-file, packing
        # a small file only when its last buffer is written at the end.
        cases = [("n.qn", packed, ["-d", "--rm"], 32768),
                 ("n", text(3000, 6), ["--rm", "-b64k"], 0)]
        for name, data, args, room in cases:
            with self.subTest(args=args):
                path = os.path.join(self.disk, name)
                with open(path, "wb") as f:
                    f.write(data)
                self.fill(room)
                r = run(args + [path])
                self.assertEqual(r.status, 1, r)
                self.assertIn("No space left on device", r.err)
                self.assertEqual(sorted(os.listdir(self.disk)), ["filler", name])
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), data)
                os.remove(path)
                os.remove(os.path.join(self.disk, "filler"))


class Signals(Scratch):
    def test_a_signal_in_mid_file_leaves_no_partial_file(self):
        archive = run(["-b1k"], input=DATA).out
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            for direction in ("unpack", "pack"):
                with self.subTest(sig=sig, direction=direction):
                    name, args, data = (("f.qn", ["-d"], archive) if direction == "unpack"
                                        else ("f", ["-b1k"], DATA))
                    os.mkfifo(self.path(name))
                    p = subprocess.Popen([QUENZ] + args + [name], cwd=self.dir,
                                         stderr=subprocess.PIPE)
                    with open(self.path(name), "wb") as fifo:
                        fifo.write(data[:len(data) // 2])
                        fifo.flush()
                        deadline = time.time() + 20
                        while not making_output(self.dir, p.pid) and time.time() < deadline:
                            time.sleep(0.01)
                        self.assertTrue(making_output(self.dir, p.pid), "no output was opened")
                        p.send_signal(sig)
                        status = p.wait(timeout=60)
                    p.stderr.close()
                    self.assertEqual(status, -sig)
                    self.assertEqual(self.listing(), [name])
                    os.remove(self.path(name))


if __name__ == "__main__":
    unittest.main()
