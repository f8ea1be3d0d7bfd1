# SPDX-License-Identifier: MIT
"""Tests of the quen package: round trips through every way in and out, byte equality with the
quen program (QUEN_BINARY, set by ctest), the incremental objects' bz2 semantics, tarfile,
damaged and truncated input, limits, threads and reference counts. Inputs come from fixed
seeds; scratch files go to a temporary directory."""
import glob
import io
import os
import random
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest

import quen

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
QUEN_BINARY = os.environ.get("QUEN_BINARY")
BLOCK = 1024


def text(size, seed=1):
    """Words of a small vocabulary, so that the data codes well and has structure."""
    rng = random.Random(seed)
    words = [bytes(rng.choice(b"abcdefghij") for _ in range(rng.randint(1, 8))) for _ in range(60)]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + (b"\n" if rng.random() < 0.1 else b" ")
    return bytes(out[:size])


def noise(size, seed=2):
    return random.Random(seed).randbytes(size)


# Shapes of data: runs, text, noise, and a few bytes repeated with a long period.
SHAPES = {
    "zeros": lambda n: bytes(n),
    "text": text,
    "noise": noise,
    "period": lambda n: (noise(37, 3) * (n // 37 + 1))[:n],
}
SIZES = [0, 1, 2, BLOCK - 1, BLOCK, BLOCK + 1, 3 * BLOCK + 5]


class LibrarySources(unittest.TestCase):
    def test_list_names_every_library_source(self):
        with open(os.path.join(ROOT, "python", "library_sources.txt"), encoding="utf-8") as f:
            listed = {line.strip() for line in f if line.strip() and not line.startswith("#")}
        present = set()
        for folder in ("common", "coder", "transform", "lib"):
            present.update(os.path.relpath(p, ROOT)
                           for p in glob.glob(os.path.join(ROOT, "src", folder, "*.cpp")))
        self.assertEqual(listed, present)


class RoundTrips(unittest.TestCase):
    def test_one_shot_every_shape_and_size(self):
        for shape, make in SHAPES.items():
            for size in SIZES:
                with self.subTest(shape=shape, size=size):
                    data = make(size)
                    packed = quen.compress(data, block_size=BLOCK, threads=0)
                    self.assertTrue(quen.is_archive(packed))
                    self.assertEqual(quen.decompress(packed), data)

    def test_ways_in_give_the_same_bytes_and_ways_out_the_same_data(self):
        data = text(5 * BLOCK + 3)
        packed = quen.compress(data, block_size=BLOCK)
        compressor = quen.Compressor(block_size=BLOCK)
        pieces = [compressor.compress(data[i:i + 700]) for i in range(0, len(data), 700)]
        self.assertEqual(b"".join(pieces) + compressor.flush(), packed)
        out = io.BytesIO()
        with quen.open(out, "wb", block_size=BLOCK) as f:
            for i in range(0, len(data), 333):
                f.write(memoryview(data)[i:i + 333])
        self.assertEqual(out.getvalue(), packed)
        with quen.open(io.BytesIO(packed)) as f:
            self.assertEqual(f.read(), data)
        entries = list(quen.ArchiveReader(io.BytesIO(packed)))
        self.assertEqual([(e.name, e.stored) for e in entries], [(b"data", True)])

    def test_bytes_like_inputs(self):
        data = text(3000)
        packed = quen.compress(data, block_size=BLOCK)
        for kind in (bytearray, memoryview):
            self.assertEqual(quen.compress(kind(data), block_size=BLOCK), packed)
            self.assertEqual(quen.decompress(kind(packed)), data)

    def test_threads_give_the_same_bytes(self):
        data = text(40 * BLOCK) + noise(10 * BLOCK)
        packed = quen.compress(data, block_size=BLOCK, threads=0)
        for threads in (1, 3, None):
            with self.subTest(threads=threads):
                self.assertEqual(quen.compress(data, block_size=BLOCK, threads=threads), packed)
                self.assertEqual(quen.decompress(packed, threads=threads), data)
                with quen.open(io.BytesIO(packed), threads=threads) as f:
                    self.assertEqual(f.read(), data)

    def test_output_far_larger_than_the_archive(self):
        # Past the room decompress() first makes for the output (8 times the archive, 1 MiB).
        data = bytes(3 << 20) + text(1000)
        packed = quen.compress(data, block_size=1 << 20)
        self.assertLess(len(packed) * 8, 1 << 20)
        self.assertEqual(quen.decompress(packed), data)

    def test_archives_one_after_another_are_read_on(self):
        a, b = text(2000, 5), text(3000, 6)
        joined = quen.compress(a, block_size=BLOCK) + quen.compress(b, block_size=2 * BLOCK)
        self.assertEqual(quen.decompress(joined), a + b)
        with quen.open(io.BytesIO(joined)) as f:
            self.assertEqual(f.read(), a + b)
        # Bytes after an archive that are no archive are ignored, as bz2 ignores them.
        self.assertEqual(quen.decompress(joined + b"\0\0tail"), a + b)


@unittest.skipUnless(QUEN_BINARY, "QUEN_BINARY names the quen program")
class WithTheProgram(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def run_quen(self, *args):
        env = dict(os.environ, QUEN_THREADS="2")
        return subprocess.run([QUEN_BINARY, *args], cwd=self.dir.name, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, check=False)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_compress_gives_the_programs_bytes(self):
        for size, kib in ((0, 1), (2048, 1), (2049, 1), (70000, 4)):
            with self.subTest(size=size, kib=kib):
                data = text(size, seed=size)
                with open(self.path("in.txt"), "wb") as f:
                    f.write(data)
                os.unlink(self.path("a.q")) if os.path.exists(self.path("a.q")) else None
                self.assertEqual(self.run_quen("e", f"-b{kib}k", "a.q", "in.txt").returncode, 0)
                with open(self.path("a.q"), "rb") as f:
                    theirs = f.read()
                self.assertEqual(quen.compress(data, block_size=kib * 1024, name="in.txt"),
                                 theirs)
                self.assertEqual(quen.decompress(theirs), data)

    def test_program_reads_what_the_package_writes(self):
        files = {"one": text(5000, 7), "two": b"", "three": noise(3000, 8)}
        with quen.ArchiveWriter(self.path("b.q"), 4, block_size=BLOCK, threads=2) as w:
            w.add("one", files["one"])
            w.add_missing()
            w.add(b"two", io.BytesIO(files["two"]))
            w.add("three", io.BytesIO(files["three"]))
        self.assertEqual(self.run_quen("d", "b.q").returncode, 0)
        for name, data in files.items():
            with open(self.path("_" + name), "rb") as f:
                self.assertEqual(f.read(), data)
            with open(self.path(name), "wb") as f:
                f.write(data)
        # The same files packed by the program, one of them absent: the same bytes.
        self.run_quen("e", "-b1k", "p.q", "one", "absent", "two", "three")
        with open(self.path("b.q"), "rb") as ours, open(self.path("p.q"), "rb") as theirs:
            self.assertEqual(ours.read(), theirs.read())
        with quen.open(self.path("c.q"), "wb", block_size=2048) as f:
            f.write(files["one"])
        self.assertEqual(self.run_quen("d", "c.q").returncode, 0)
        with open(self.path("_c.q"), "rb") as f:  # the entry is named after the file
            self.assertEqual(f.read(), files["one"])


class Incremental(unittest.TestCase):
    DATA = text(4 * BLOCK + 17, 9)

    def packed(self):
        return quen.compress(self.DATA, block_size=BLOCK)

    def test_fed_one_byte_and_random_chunks(self):
        packed = self.packed()
        rng = random.Random(4)
        for name, sizes in (("bytes", lambda: 1), ("random", lambda: rng.randint(1, 400))):
            with self.subTest(feed=name):
                d = quen.Decompressor()
                out, i = [], 0
                while i < len(packed):
                    n = sizes()
                    out.append(d.decompress(packed[i:i + n]))
                    i += n
                self.assertTrue(d.eof)
                self.assertEqual(b"".join(out), self.DATA)
                self.assertEqual(d.unused_data, b"")
                c = quen.Compressor(block_size=BLOCK)
                pieces, i = [], 0
                while i < len(self.DATA):
                    n = sizes()
                    pieces.append(c.compress(self.DATA[i:i + n]))
                    i += n
                self.assertEqual(b"".join(pieces) + c.flush(), packed)

    def test_max_length_and_needs_input(self):
        d = quen.Decompressor()
        out = d.decompress(self.packed(), max_length=100)
        self.assertEqual(out, self.DATA[:100])
        self.assertFalse(d.needs_input)
        self.assertFalse(d.eof)
        self.assertEqual(d.decompress(b"", max_length=0), b"")
        rest = bytearray(out)
        while not d.eof:
            piece = d.decompress(b"", max_length=1000)
            self.assertLessEqual(len(piece), 1000)
            rest += piece
        self.assertEqual(rest, self.DATA)
        # Part of an archive: everything taken, more wanted.
        d = quen.Decompressor()
        d.decompress(self.packed()[:40])
        self.assertTrue(d.needs_input)
        self.assertFalse(d.eof)
        # Part of an archive, taken 100 bytes at a time: no more input is asked for while
        # decoded bytes still wait, so the pieces add up to all that part holds.
        part = self.packed()[:len(self.packed()) * 3 // 4]
        whole = quen.Decompressor(threads=0).decompress(part)
        self.assertGreater(len(whole), 1000)
        d = quen.Decompressor(threads=0)
        pieces = [d.decompress(part, max_length=100)]
        while not d.needs_input:
            pieces.append(d.decompress(b"", max_length=100))
        self.assertEqual(b"".join(pieces), whole)

    def test_unused_data_and_the_end(self):
        for count_zero in (False, True):
            with self.subTest(empty_archive=count_zero):
                if count_zero:
                    w = io.BytesIO()
                    quen.ArchiveWriter(w, 0).close()
                    archive, data = w.getvalue(), b""
                else:
                    archive, data = self.packed(), self.DATA
                d = quen.Decompressor()
                self.assertEqual(d.decompress(archive + b"after") + b"", data)
                self.assertTrue(d.eof)
                self.assertEqual(d.unused_data, b"after")
                with self.assertRaises(EOFError):
                    d.decompress(b"x")

    def test_flushed_compressor_refuses_more(self):
        c = quen.Compressor()
        c.flush()
        with self.assertRaises(ValueError):
            c.compress(b"x")
        with self.assertRaises(ValueError):
            c.flush()


class Files(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_paths_names_lines_and_text(self):
        data = text(3000, 10)
        p = self.path("notes.txt.q")
        with quen.open(p, "wb", block_size=BLOCK) as f:
            self.assertEqual(f.write(data), len(data))
            self.assertEqual(f.tell(), len(data))
        with quen.ArchiveReader(p) as reader:
            self.assertEqual(next(reader).name, b"notes.txt.q")
        with quen.open(p) as f:
            self.assertEqual(list(f), data.splitlines(keepends=True))
        with self.assertRaises(FileExistsError):
            quen.open(p, "xb")
        with quen.open(p, "wt", encoding="utf-8") as f:
            f.write("grüße\nzwei\n")
        with quen.open(p, "rt", encoding="utf-8") as f:
            self.assertEqual(f.readlines(), ["grüße\n", "zwei\n"])
        buffer = io.BytesIO()
        with quen.open(buffer, "wb") as f:
            f.write(b"x")
        self.assertEqual(next(iter(quen.ArchiveReader(io.BytesIO(buffer.getvalue())))).name,
                         b"data")

    def test_seek_and_tell(self):
        data = text(6 * BLOCK, 11)
        with quen.open(io.BytesIO(quen.compress(data, block_size=BLOCK))) as f:
            self.assertTrue(f.seekable())
            f.seek(3000)
            self.assertEqual(f.read(10), data[3000:3010])
            f.seek(-5, io.SEEK_CUR)
            self.assertEqual(f.tell(), 3005)
            self.assertEqual(f.read(5), data[3005:3010])
            f.seek(100)  # backwards: decoded again from the start
            self.assertEqual(f.read(4), data[100:104])
            self.assertEqual(f.seek(-2, io.SEEK_END), len(data) - 2)
            self.assertEqual(f.read(), data[-2:])

    def test_multi_entry_archive_reads_on_and_entries_iterate(self):
        a, b = text(1500, 12), noise(900, 13)
        buffer = io.BytesIO()
        with quen.ArchiveWriter(buffer, 3, block_size=BLOCK) as w:
            w.add("a", a)
            w.add_missing()
            w.add("b/é", b)
        archive = buffer.getvalue()
        with quen.open(io.BytesIO(archive)) as f:
            self.assertEqual(f.read(), a + b)
        with quen.ArchiveReader(io.BytesIO(archive)) as r:
            seen, entries = [], []
            for entry in r:
                entries.append(entry)
                seen.append((entry.name, entry.stored, entry.index, entry.count,
                             entry.read() if entry.index != 1 else entry.read(10)))
        self.assertEqual(seen, [(b"a", True, 1, 3, a[:10]), (b"", False, 2, 3, b""),
                                ("b/é".encode(), True, 3, 3, b)])
        with self.assertRaises(ValueError):  # its reader moved past it
            entries[0].read()

    def test_tarfile_round_trip(self):
        tree = self.path("tree")
        for rel, data in (("a.txt", text(2000, 14)), ("sub/b.bin", noise(5000, 15)),
                          ("sub/deeper/c", b"")):
            os.makedirs(os.path.dirname(os.path.join(tree, rel)), exist_ok=True)
            with open(os.path.join(tree, rel), "wb") as f:
                f.write(data)
        p = self.path("tree.tar.q")
        with quen.open(p, "wb", block_size=4 * BLOCK) as f:
            with tarfile.open(fileobj=f, mode="w|") as tar:
                tar.add(tree, arcname="tree")
        out = self.path("out")
        with quen.open(p) as f, tarfile.open(fileobj=f, mode="r|") as tar:
            tar.extractall(out)
        for rel in ("a.txt", "sub/b.bin", "sub/deeper/c"):
            with open(os.path.join(tree, rel), "rb") as x, \
                    open(os.path.join(out, "tree", rel), "rb") as y:
                self.assertEqual(x.read(), y.read())


class BadInput(unittest.TestCase):
    ARCHIVE = quen.compress(text(1200, 16) + noise(300, 17), block_size=BLOCK)

    def decoders(self):
        """Each way to read an archive: a function of its bytes returning the data."""
        def incremental(b):
            d = quen.Decompressor()
            out = d.decompress(b)
            while not d.eof and not d.needs_input:
                out += d.decompress(b"")
            if not d.eof:
                raise quen.TruncatedError("incomplete")
            return out

        def file_object(b):
            with quen.open(io.BytesIO(b)) as f:
                return f.read()
        return {"decompress": quen.decompress, "Decompressor": incremental, "open": file_object}

    def test_every_truncation_raises(self):
        # No signature, then a header without its block size, then an archive cut short.
        for name, decode in self.decoders().items():
            for cut in range(len(self.ARCHIVE)):
                expected = (quen.TruncatedError if cut >= 10 or name == "Decompressor" else
                            quen.DamagedError if cut >= 5 else quen.NotAnArchiveError)
                with self.subTest(way=name, cut=cut):
                    with self.assertRaises(expected):
                        decode(self.ARCHIVE[:cut])
        self.assertTrue(issubclass(quen.TruncatedError, EOFError))
        with self.assertRaises(quen.NotAnArchiveError):
            quen.decompress(b"!quex" + self.ARCHIVE[5:])

    def test_bit_flips_never_crash(self):
        rng = random.Random(18)
        damaged = 0
        for _ in range(300):
            flipped = bytearray(self.ARCHIVE)
            i = rng.randrange(10, len(flipped))
            flipped[i] ^= 1 << rng.randrange(8)
            for name, decode in self.decoders().items():
                try:
                    decode(bytes(flipped))
                except (quen.Error, EOFError):
                    damaged += 1
        self.assertGreater(damaged, 0)

    def test_damage_message_names_what_broke(self):
        phrases = {"a block length above the block size", "a first position beyond the block",
                   "two byte values with the same first position",
                   "a run beyond the end of the block", "a small symbol out of range",
                   "a bit length out of range", "a primary index beyond the block",
                   "a run of absent byte values past the last one",
                   "no byte value at the start of the block",
                   "a block whose rows do not form one chain"}
        messages = set()
        for i in range(20, len(self.ARCHIVE)):
            flipped = bytearray(self.ARCHIVE)
            flipped[i] ^= 0x10
            try:
                quen.decompress(bytes(flipped), threads=0)
            except quen.TruncatedError:
                pass
            except quen.DamagedError as e:
                messages.add(str(e))
        self.assertTrue(messages)
        for message in messages:
            head, _, what = message.rpartition(": ")
            self.assertTrue(head.startswith("damaged coded stream"), message)
            self.assertIn(what, phrases)

    def test_memory_limit_refuses_a_large_block_header(self):
        header = b"!quen" + (256 << 20).to_bytes(4, "little") + b"\x01\x00a\x00" + bytes(64)
        with self.assertRaises(quen.MemoryLimitError):
            quen.decompress(header, memlimit=64 << 20)
        with self.assertRaises(quen.MemoryLimitError):
            quen.Decompressor(memlimit=64 << 20).decompress(header)
        with self.assertRaises(quen.MemoryLimitError):
            quen.open(io.BytesIO(header), memlimit=64 << 20).read()

    def test_a_stored_name_too_long_is_cut_and_flagged(self):
        name = b"n" * 250
        archive = (b"!quen" + BLOCK.to_bytes(4, "little") + b"\x01\x00" + name + b"\x00"
                   + quen.compress(b"", block_size=BLOCK)[16:])
        with quen.ArchiveReader(io.BytesIO(archive)) as r:
            entry = next(r)
            self.assertEqual((entry.name, entry.name_too_long), (name[:198], True))
            self.assertEqual(entry.read(), b"")

    def test_trailing_bytes_after_one_archive(self):
        with self.assertRaises(quen.TrailingDataError):
            list(quen.ArchiveReader(io.BytesIO(self.ARCHIVE + b"x")))

    def test_bad_arguments(self):
        cases = [
            (ValueError, lambda: quen.compress(b"x", block_size=0)),
            (ValueError, lambda: quen.compress(b"x", block_size=quen.MAX_BLOCK_SIZE + 1)),
            (ValueError, lambda: quen.compress(b"x", threads=-1)),
            (ValueError, lambda: quen.compress(b"x", threads=quen.MAX_THREADS + 1)),
            (ValueError, lambda: quen.compress(b"x", name="n" * 199)),
            (ValueError, lambda: quen.compress(b"x", name=b"a\0b")),
            (TypeError, lambda: quen.compress(b"x", name=3)),
            (TypeError, lambda: quen.compress("text")),
            (TypeError, lambda: quen.compress(b"x", block_size="big")),
            (ValueError, lambda: quen.decompress(b"x", memlimit=0)),
            (ValueError, lambda: quen.open(io.BytesIO(), "rw")),
            (ValueError, lambda: quen.ArchiveWriter(io.BytesIO(), 256)),
        ]
        for i, (error, call) in enumerate(cases):
            with self.subTest(case=i):
                with self.assertRaises(error):
                    call()
        self.assertEqual(quen.compress(b"x", name="n" * 198)[11:11 + 198], b"n" * 198)

    def test_writer_refuses_a_long_name_and_goes_on(self):
        out = io.BytesIO()
        with quen.ArchiveWriter(out, 1) as w:
            with self.assertRaises(ValueError):
                w.add("n" * 199, b"lost")
            w.add("n" * 198, b"kept")
        self.assertEqual(quen.decompress(out.getvalue()), b"kept")

    def test_writer_needs_every_counted_entry(self):
        w = quen.ArchiveWriter(io.BytesIO(), 2)
        w.add("a", b"1")
        with self.assertRaises(ValueError):
            w.close()
        w = quen.ArchiveWriter(io.BytesIO(), 1)
        w.add_missing()
        with self.assertRaises(ValueError):
            w.add("b", b"2")
        w.close()


class Gil(unittest.TestCase):
    def test_coding_releases_the_gil(self):
        # While a call codes on another thread, this one keeps running Python code.
        data = text(4 << 20, 20)
        packed = quen.compress(data, threads=0)
        calls = {
            "compress": lambda: quen.compress(data, threads=0),
            "decompress": lambda: quen.decompress(packed, threads=0),
            "Compressor": lambda: quen.Compressor(threads=0).compress(data),
        }
        for name, call in calls.items():
            with self.subTest(call=name):
                worker = threading.Thread(target=call)
                start = last = time.perf_counter()
                longest = 0.0
                worker.start()
                while worker.is_alive():
                    now = time.perf_counter()
                    longest, last = max(longest, now - last), now
                worker.join()
                # Held through the call, the GIL would stop this loop for all of it.
                self.assertLess(longest, (last - start) / 2)


class Resources(unittest.TestCase):
    @unittest.skipIf(os.environ.get("QUEN_PYTHON_SANITIZED"), "counts differ under sanitizers")
    def test_no_reference_leaks_over_many_calls(self):
        data = text(3000, 19)
        packed = quen.compress(data, block_size=BLOCK)
        damaged = packed[:-3]

        def calls():
            quen.compress(data, block_size=BLOCK, threads=0)
            quen.decompress(packed, threads=0)
            try:
                quen.decompress(damaged, threads=0)
            except quen.Error:
                pass
            d = quen.Decompressor(threads=0)
            d.decompress(packed)
            c = quen.Compressor(block_size=BLOCK)
            c.compress(data)
            c.flush()
            with quen.open(io.BytesIO(packed), threads=0) as f:
                f.read()
            with quen.open(io.BytesIO(), "wb", block_size=BLOCK, threads=0) as f:
                f.write(data)
            for entry in quen.ArchiveReader(io.BytesIO(packed), threads=0):
                entry.read()

        calls()
        before = (sys.getrefcount(data), sys.getrefcount(packed), sys.getrefcount(damaged))
        blocks = sys.getallocatedblocks()
        for _ in range(200):
            calls()
        after = (sys.getrefcount(data), sys.getrefcount(packed), sys.getrefcount(damaged))
        self.assertEqual(before, after)
        self.assertLess(sys.getallocatedblocks() - blocks, 200)

    def test_versions(self):
        self.assertEqual(quen.__version__, quen.LIBRARY_VERSION)
        major, minor, patch = map(int, quen.LIBRARY_VERSION.split("."))
        self.assertEqual(quen.LIBRARY_VERSION_NUMBER, major * 10000 + minor * 100 + patch)


if __name__ == "__main__":
    unittest.main()
