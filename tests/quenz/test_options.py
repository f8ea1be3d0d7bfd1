# SPDX-License-Identifier: MIT
# quenz's interface: the modes on files and standard input, -c/-k/--rm/-f, the suffix rules,
# combined short flags and "--", the unquenz and quenzcat names, usage errors, archives of
# several entries, warnings and their status, -M, and the terminal rules through a
# pseudo-terminal.
import os
import stat
import subprocess
import time
import unittest

from quenz_util import BIN, QUENZ, Scratch, run, run_on_terminal, text

DATA = text(6000, seed=11)


class FileModes(Scratch):
    def setUp(self):
        super().setUp()
        self.write("f", DATA)
        os.chmod(self.path("f"), 0o640)
        os.utime(self.path("f"), (1000000000, 1200000000))

    def packed(self):
        return run(["-c", "-b1k"], input=DATA).out

    def test_pack_and_unpack_files(self):
        # (arguments, files afterwards, status, what standard output holds)
        cases = [
            (["-b1k", "f"], ["f", "f.qn"], 0, b""),
            (["-k", "-b1k", "f"], ["f", "f.qn"], 0, b""),
            (["--rm", "-b1k", "f"], ["f.qn"], 0, b""),
            (["--rm", "-k", "-b1k", "f"], ["f", "f.qn"], 0, b""),
            (["-c", "--rm", "-b1k", "f"], ["f"], 0, None),
            (["-kv", "-b1k", "f"], ["f", "f.qn"], 0, b""),
            (["-b1k", "--", "f"], ["f", "f.qn"], 0, b""),
        ]
        for args, files, status, out in cases:
            with self.subTest(args=args):
                if os.path.exists(self.path("f.qn")):
                    os.remove(self.path("f.qn"))
                self.write("f", DATA)
                os.chmod(self.path("f"), 0o640)
                os.utime(self.path("f"), (1000000000, 1200000000))
                r = self.quenz(*args)
                self.assertEqual(r.status, status, r)
                self.assertEqual(self.listing(), files)
                if out is not None:
                    self.assertEqual(r.out, out)
                else:
                    self.assertEqual(run(["-d"], input=r.out).out, DATA)
                if "f.qn" in files:
                    info = os.stat(self.path("f.qn"))
                    self.assertEqual(stat.S_IMODE(info.st_mode), 0o640)
                    self.assertEqual(int(info.st_mtime), 1200000000)
                    self.assertEqual(run(["-d"], input=self.read("f.qn")).out, DATA)

    def test_unpack_file_modes(self):
        # (arguments, the archive given, files afterwards, status)
        cases = [
            (["-d", "f.qn"], "f.qn", ["f", "f.qn"], 0),
            (["-d", "--rm", "f.qn"], "f.qn", ["f"], 0),
            (["-dc", "f.qn"], "f.qn", ["f.qn"], 0),
            (["-t", "f.qn"], "f.qn", ["f.qn"], 0),
            (["-l", "f.qn"], "f.qn", ["f.qn"], 0),
            (["-d", "g"], "g", ["g"], 1),          # an unknown suffix
            (["-d", ".qn"], ".qn", [".qn"], 1),    # a suffix alone
            (["-dc", "g"], "g", ["g"], 0),         # -c takes any name
            (["-d", "missing.qn"], None, [], 1),
        ]
        packed = self.packed()
        for args, archive, files, status in cases:
            with self.subTest(args=args):
                for name in os.listdir(self.dir):
                    os.remove(self.path(name))
                if archive:
                    self.write(archive, packed)
                    os.utime(self.path(archive), (1000000000, 1200000000))
                r = self.quenz(*args)
                self.assertEqual(r.status, status, r)
                self.assertEqual(self.listing(), files)
                if status:
                    self.assertTrue(r.err.startswith("quenz: "), r)
                    self.assertEqual(r.out, b"")
                if "-dc" in args:
                    self.assertEqual(r.out, DATA)
                if "f" in files:
                    self.assertEqual(self.read("f"), DATA)
                    self.assertEqual(int(os.stat(self.path("f")).st_mtime), 1200000000)
                if "-l" in args:
                    self.assertIn(b"\n%d\t" % len(DATA), r.out)

    def test_an_existing_output_is_kept_unless_forced(self):
        for direction in ("pack", "unpack"):
            with self.subTest(direction=direction):
                self.write("f", DATA)
                self.write("f.qn", self.packed())
                target, args = ("f.qn", ["f"]) if direction == "pack" else ("f", ["-d", "f.qn"])
                self.write(target, b"old")
                r = self.quenz(*args)
                self.assertEqual(r.status, 1, r)
                self.assertIn("already exists", r.err)
                self.assertEqual(self.read(target), b"old")
                r = self.quenz("-f", *args)
                self.assertEqual(r.status, 0, r)
                self.assertNotEqual(self.read(target), b"old")
                self.assertEqual(self.listing(), ["f", "f.qn"])

    def test_other_files_go_on_after_a_failed_one(self):
        self.write("g", DATA[:100])
        for bad in ("missing", ""):  # an empty name is no file, not standard input
            with self.subTest(bad=bad):
                r = self.quenz(bad, "g", "-f", input=DATA)
                self.assertEqual(r.status, 1, r)
                self.assertEqual(r.out, b"")
                self.assertIn("No such file", r.err)
                self.assertIn("g.qn", self.listing())


class Names(Scratch):
    def test_invocation_names_and_standard_streams(self):
        packed = run(["-b1k"], input=DATA).out
        self.write("f.qn", packed)
        cases = [
            (os.path.join(BIN, "unquenz"), [], packed, DATA),
            (os.path.join(BIN, "quenzcat"), ["f.qn"], b"", DATA),
            (None, ["-d", "-"], packed, DATA),
            (None, ["-d"], packed, DATA),
            (None, ["-b1k", "-"], DATA, packed),
        ]
        for program, args, stdin, want in cases:
            with self.subTest(program=program, args=args):
                r = run(args, input=stdin, cwd=self.dir, program=program)
                self.assertEqual(r.status, 0, r)
                self.assertEqual(r.out, want)
                self.assertEqual(self.listing(), ["f.qn"])

    def test_usage_errors_and_information(self):
        # (arguments, status, what stdout starts with: None for nothing)
        cases = [
            (["-V"], 0, b"quenz "),
            (["--version"], 0, b"quenz "),
            (["-h"], 0, b"Usage: quenz"),
            (["--help"], 0, b"Usage: quenz"),
            (["-x"], 1, None),
            (["--bogus"], 1, None),
            (["-b"], 1, None),
            (["-b", "1023"], 1, None),
            (["-b", "257m"], 1, None),
            (["-b", "4x"], 1, None),
            (["-b", "99999999999999999999999"], 1, None),
            (["-T", "1025"], 1, None),
            (["-T", "2k"], 1, None),
            (["-M", "0"], 1, None),
            (["--block-size=256m", "-V"], 0, b"quenz "),
        ]
        for args, status, out in cases:
            with self.subTest(args=args):
                r = self.quenz(*args)
                self.assertEqual(r.status, status, r)
                if out is None:
                    self.assertEqual(r.out, b"")
                    self.assertIn("quenz: ", r.err)
                else:
                    self.assertTrue(r.out.startswith(out), r.out[:40])
                    self.assertEqual(r.err, "")
        version = self.quenz("-V").out.decode()
        self.assertRegex(version, r"^quenz \d+\.\d+\.\d+\n$")

    def test_invalid_quen_threads_gives_a_message_and_the_default(self):
        r = self.quenz("-b1k", input=DATA, env={"QUEN_THREADS": "lots"})
        self.assertEqual(r.status, 0, r)
        self.assertIn("QUEN_THREADS", r.err)
        self.assertEqual(run(["-d"], input=r.out).out, DATA)


class ThreadCount(Scratch):
    def threads_while_reading(self, args, env):
        """The threads of a packing run while it waits for its input on a FIFO."""
        os.mkfifo(self.path("in"))
        full_env = {k: v for k, v in os.environ.items() if k != "QUEN_THREADS"}
        full_env.update(env)
        p = subprocess.Popen([QUENZ] + args + ["-c", "in"], cwd=self.dir, env=full_env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with open(self.path("in"), "wb") as fifo:
            samples, deadline = [], time.time() + 10
            while time.time() < deadline and (len(samples) < 4 or len(set(samples[-4:])) > 1):
                samples.append(len(os.listdir("/proc/%d/task" % p.pid)))
                time.sleep(0.1)
            fifo.write(DATA)
        seen = samples[-1]
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(run(["-d"], input=out).out, DATA)
        os.remove(self.path("in"))
        return seen

    @unittest.skipUnless(os.path.isdir("/proc/self/task"), "needs Linux's /proc")
    def test_threads_as_quen_counts_them(self):
        # Counted from a run of two workers, since a sanitizer's runtime adds a thread of its
        # own once there are others.
        two = self.threads_while_reading(["-T", "2"], {})
        self.assertIn(two, (3, 4))
        # (arguments, environment, workers beside the main thread; -T before QUEN_THREADS, the
        # last -T counts)
        cases = [(["-T", "3"], {}, 3), (["-T3"], {"QUEN_THREADS": "1"}, 3),
                 ([], {"QUEN_THREADS": "4"}, 4), (["-T", "2", "-T", "5"], {}, 5)]
        for args, env, workers in cases:
            with self.subTest(args=args, env=env):
                self.assertEqual(self.threads_while_reading(args, env), two - 2 + workers)
        with self.subTest(alone=True):  # one thread codes alone: no worker
            self.assertLessEqual(self.threads_while_reading(["-T", "1"], {}), two - 2)


class SeveralEntries(Scratch):
    def setUp(self):
        super().setUp()
        self.write("a", DATA)
        self.write("b", DATA[::-1])
        self.quen("e", "-b1k", "two.qn", "a", "b")
        self.quen("e", "-b1k", "gap.qn", "a", "missing", status=1)

    def test_several_stored_entries_need_c(self):
        r = self.quenz("-d", "two.qn")
        self.assertEqual(r.status, 1, r)
        self.assertIn("quen x", r.err)
        self.assertEqual(self.listing(), ["a", "b", "gap.qn", "two.qn"])
        for args, stdin in ((["-dc", "two.qn"], b""), (["-d"], self.read("two.qn"))):
            with self.subTest(args=args):
                r = self.quenz(*args, input=stdin)
                self.assertEqual(r.status, 0, r)
                self.assertEqual(r.out, DATA + DATA[::-1])

    def test_an_entry_not_stored_is_a_warning(self):
        # (arguments, status, message shown)
        cases = [(["-d", "gap.qn"], 2, True), (["-dq", "-f", "gap.qn"], 2, False),
                 (["-t", "gap.qn"], 2, True)]
        for args, status, shown in cases:
            with self.subTest(args=args):
                r = self.quenz(*args)
                self.assertEqual(r.status, status, r)
                self.assertEqual("0xFF" in r.err, shown, r)
        self.assertEqual(self.read("gap"), DATA)

    def test_archives_one_after_another_and_bytes_after_them(self):
        one = run(["-b1k"], input=DATA).out
        two = run(["-b2k"], input=b"second")
        self.assertEqual(two.status, 0)
        cases = [(one + two.out, 0, DATA + b"second"),
                 (one + self.read("two.qn"), 0, DATA + DATA + DATA[::-1]),
                 (one + b"\0" * 10, 2, DATA),
                 (one + b"!que", 2, DATA),
                 (one + two.out + b"junk", 2, DATA + b"second")]
        for stdin, status, want in cases:
            with self.subTest(tail=stdin[len(one):][:12]):
                r = self.quenz("-d", input=stdin)
                self.assertEqual(r.status, status, r)
                self.assertEqual(r.out, want)
                self.assertEqual("after the archive" in r.err, status == 2, r)
        r = self.quenz("-l", input=one + two.out)
        self.assertEqual(r.out.decode().count("block size: "), 2)

    def test_memory_limit(self):
        big = run(["-b", "64m"], input=b"small").out
        r = self.quenz("-d", "-M", "20m", input=big)
        self.assertEqual(r.status, 1, r)
        self.assertEqual(r.out, b"")
        self.assertRegex(r.err, r"need \d+ MiB of memory, over the limit of 20 MiB")
        r = self.quenz("-d", "--memlimit=2g", input=big)
        self.assertEqual((r.status, r.out), (0, b"small"), r)
        r = self.quenz("-t", "-M", "1k", "two.qn")
        self.assertEqual(r.status, 1, r)


class Terminal(Scratch):
    def test_packed_data_never_meets_a_terminal_unless_forced(self):
        packed = run(["-b1k"], input=DATA).out
        # (arguments, stdin on the terminal, stdout on the terminal, status)
        cases = [([], False, True, 1),
                 (["-f"], False, True, 0),
                 (["-c", "f"], False, True, 1),
                 (["-d"], True, False, 1),
                 (["-t"], True, False, 1),
                 (["-l"], True, False, 1),
                 (["-dc", "f.qn"], False, True, 0)]  # unpacked data may go to a terminal
        self.write("f", DATA)
        self.write("f.qn", packed)
        for args, stdin_tty, stdout_tty, status in cases:
            with self.subTest(args=args, stdin_tty=stdin_tty):
                r = run_on_terminal(args, stdin_tty, stdout_tty, input=DATA, cwd=self.dir)
                self.assertEqual(r.status, status, r)
                if status:
                    self.assertIn("terminal", r.err)
                    self.assertNotIn("!quen", r.err)
                    self.assertEqual(r.out, b"")
                elif stdout_tty:
                    shown = "!quen" if "-f" in args else DATA.split(b"\n")[0].decode()
                    self.assertIn(shown, r.err)

    def test_progress_line_on_a_terminal(self):
        self.write("f", DATA)
        r = run_on_terminal(["-v", "-c", "f"], False, False, stderr_tty=True, cwd=self.dir)
        self.assertEqual(r.status, 0, r)
        self.assertRegex(r.err, r"f: .* read, .* written, ratio [0-9.]+, .*MB/s.*\r?\n$")
        self.assertEqual(run(["-d"], input=r.out).out, DATA)
        # A run of a second and more draws the line, redraws it and erases it at the end.
        r = run_on_terminal(["-b1k"], False, False, stderr_tty=True, cwd=self.dir, input=DATA,
                            pieces=12, pause=0.2)
        self.assertEqual(r.status, 0, r)
        self.assertGreaterEqual(r.err.count(" written"), 2, r)
        self.assertLessEqual(r.err.count(" written"), 8, r)
        self.assertRegex(r.err, r"^\r\(stdin\): .*\r *\r$")
        self.assertNotIn("\n", r.err)
        self.assertEqual(run(["-d"], input=r.out).out, DATA)
        # A short run without -v shows nothing; with -v and no terminal, one summary line.
        r = run_on_terminal(["-c", "f"], False, False, stderr_tty=True, cwd=self.dir)
        self.assertEqual((r.status, r.err), (0, ""))
        r = self.quenz("-v", "-c", "f")
        self.assertEqual(r.err.count("\n"), 1)
        self.assertNotIn("\r", r.err)


if __name__ == "__main__":
    unittest.main()
