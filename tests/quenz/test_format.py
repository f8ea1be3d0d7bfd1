# SPDX-License-Identifier: MIT
# What quenz writes is an ordinary quen archive of one entry: the very bytes of `quen e` for a
# file without a directory part, "data" for standard input, read back by quen d, x and l; its
# list table is quen l's; the magic(5) entry names it.
import os
import shutil
import subprocess
import unittest

from quenz_util import SOURCE, Scratch, noise, run, text


class SameBytesAsQuen(Scratch):
    # quenz's -b forms beside quen's own -b form of the same size, and data sizes at the block
    # boundaries of the smallest block (0, 1, block - 1, block, block + 1, several blocks).
    CASES = [("1k", "-b1k"), ("1024", "-b1k"), ("8K", "-b8k"), ("4m", "-b4m"), ("1M", "-b1024k")]
    SIZES = [0, 1, 1023, 1024, 1025, 5000]

    def test_quenz_k_b_writes_the_bytes_of_quen_e(self):
        for i, (ours, theirs) in enumerate(self.CASES):
            for size in self.SIZES:
                with self.subTest(block=ours, size=size):
                    data = text(size, seed=size + 17 * i)
                    self.write("f", data)
                    for name in ("f.qn", "q.qn"):
                        if os.path.exists(self.path(name)):
                            os.remove(self.path(name))
                    self.quen("e", theirs, "q.qn", "f")
                    r = self.quenz("-k", "-b", ours, "f")
                    self.assertEqual(r.status, 0, r)
                    self.assertEqual(self.read("f.qn"), self.read("q.qn"))
                    self.assertEqual(self.read("f"), data)

    def test_standard_input_is_stored_as_data(self):
        data = text(3000, seed=5)
        self.write("data", data)
        self.quen("e", "-b1k", "q.qn", "data")
        r = self.quenz("-b1k", input=data)
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.out, self.read("q.qn"))

    def test_the_entry_is_the_base_name(self):
        os.mkdir(self.path("sub"))
        self.write("sub/g", b"inside")
        self.assertEqual(self.quenz("sub/g").status, 0)
        self.assertEqual(self.listing(), ["sub"])
        r = self.quenz("-l", "sub/g.qn")
        self.assertEqual(r.out.decode().splitlines()[2].split("\t")[3], "g")

    def test_a_base_name_over_198_bytes_is_refused(self):
        for length, status in ((198, 0), (199, 1)):
            with self.subTest(length=length):
                name = "n" * length
                self.write(name, b"x")
                r = self.quenz("-c", name)
                self.assertEqual(r.status, status, r)
                if status:
                    self.assertIn("198", r.err)
                    self.assertEqual(r.out, b"")


class ReadByQuen(Scratch):
    def test_quen_d_x_and_l_read_what_quenz_wrote(self):
        data = noise(700, 1) + text(9000, 2)
        self.write("f", data)
        self.assertEqual(self.quenz("-b1k", "f").status, 0)
        self.quen("d", "f.qn")
        self.assertEqual(self.read("_f"), data)
        self.quen("x", "f.qn", "out")
        self.assertEqual(self.read("out/f"), data)
        r = self.quenz("-b1k", input=data)
        self.write("s.qn", r.out)
        self.quen("x", "s.qn", "out")
        self.assertEqual(self.read("out/data"), data)

    def test_list_table_is_quen_l_s(self):
        # Two stored entries (one empty) and one not stored, made by quen.
        self.write("a", text(5000, 3))
        self.write("e", b"")
        self.quen("e", "-b1k", "m.qn", "a", "missing", "e", status=1)
        theirs = run(["l", "m.qn"], cwd=self.dir, program=os.environ["QUEN"]).out.decode()
        rows = [line for line in theirs.split("\n")[1:] if not line.startswith("Total time")]
        r = self.quenz("-l", "m.qn")
        self.assertEqual(r.status, 2, r)  # the entry not stored is a warning
        self.assertEqual(r.out.decode().splitlines(), [row for row in rows if row])


@unittest.skipUnless(shutil.which("file"), "file(1) is not installed")
class MagicEntry(Scratch):
    def test_file_names_archive_block_size_and_entries(self):
        self.write("a", b"abc" * 100)
        self.write("b", b"")
        self.quen("e", "-b2k", "two.qn", "a", "b")
        self.assertEqual(self.quenz("-b", "64k", "a").status, 0)
        cases = [("two.qn", "quen archive, block size 2048, 2 entries"),
                 ("a.qn", "quen archive, block size 65536, 1 entry"),
                 ("a", None)]
        for name, want in cases:
            with self.subTest(name=name):
                got = subprocess.run(["file", "-b", "-m", os.path.join(SOURCE, "doc/quen.magic"),
                                      self.path(name)], stdout=subprocess.PIPE).stdout.decode()
                if want is None:
                    self.assertNotIn("quen", got)
                else:
                    self.assertEqual(got.strip(), want)


if __name__ == "__main__":
    unittest.main()
