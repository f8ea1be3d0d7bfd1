# SPDX-License-Identifier: MIT
"""QuenFile and open(): an archive as a file object, as bz2.BZ2File and bz2.open() have it.

Reading goes through quen._quen.Unpacker and writing through quen._quen.Packer, which code on a
thread of their own (and the library's workers) while this side hands the file object's bytes in
and out.
"""
import builtins
import io
import os

from . import _quen

_READ_MODES = {"r", "rb"}
_WRITE_MODES = {"w", "wb", "x", "xb", "a", "ab"}


def _entry_name(filename, fileobj):
    """The stored name of a file written to filename (a path) or fileobj: the base name."""
    path = filename if filename is not None else getattr(fileobj, "name", None)
    if isinstance(path, (str, bytes, os.PathLike)):
        base = os.path.basename(os.fsencode(path))
        if base:
            return base
    return b"data"


class _EntryStream(io.RawIOBase):
    """The stored entries of the archives in fileobj, one after another, as one raw stream."""

    def __init__(self, fileobj, memlimit, threads):
        super().__init__()
        self._fp = fileobj
        self._memlimit = memlimit
        self._threads = threads
        self._start()

    def _start(self):
        self._unpacker = _quen.Unpacker(self._fp.read, True, memlimit=self._memlimit,
                                        threads=self._threads)
        self._in_entry = False
        self._eof = False
        self._pos = 0

    def readable(self):
        return True

    def readinto(self, b):
        with memoryview(b) as view, view.cast("B") as out:
            if len(out) == 0:
                return 0
            while not self._eof:
                if not self._in_entry:
                    entry = self._unpacker.next_entry()
                    if entry is None:
                        self._eof = True
                        break
                    self._in_entry = entry[1]
                    continue
                n = self._unpacker.readinto(out)
                if n:
                    self._pos += n
                    return n
                self._in_entry = False
            return 0

    def seekable(self):
        return self._fp.seekable()

    def tell(self):
        return self._pos

    def seek(self, offset, whence=io.SEEK_SET):
        # The archive keeps no index: a seek backwards decodes again from the start.
        if whence == io.SEEK_SET:
            target = offset
        elif whence == io.SEEK_CUR:
            target = self._pos + offset
        elif whence == io.SEEK_END:
            while self.read(io.DEFAULT_BUFFER_SIZE):
                pass
            target = self._pos + offset
        else:
            raise ValueError(f"invalid whence ({whence!r}, should be 0, 1 or 2)")
        target = max(target, 0)
        if target < self._pos:
            self._unpacker.close()
            self._fp.seek(0)
            self._start()
        skip = bytearray(min(target - self._pos, 1 << 20) or 1)
        while self._pos < target:
            want = min(len(skip), target - self._pos)
            if not self.readinto(memoryview(skip)[:want]):
                break
        return self._pos

    def close(self):
        self._unpacker.close()
        super().close()


class QuenFile(io.BufferedIOBase):
    """A quen archive as a binary file object.

    Mode "rb" reads the stored entries of the archive (and of archives that follow it) one after
    another; "wb", "xb" and "ab" write one archive of one entry, stored under name (by default
    the base name of the file, or "data" for a file object without one). filename is a path or a
    file object opened in binary mode. seek() is emulated: backwards it decodes again from the
    start.
    """

    def __init__(self, filename, mode="r", *, block_size=_quen.DEFAULT_BLOCK_SIZE, threads=None,
                 memlimit=None, name=None):
        self._fp = None
        self._closefp = False
        self._packer = None
        self._buffer = None
        if mode in _READ_MODES:
            mode_code, raw_mode = "r", "rb"
        elif mode in _WRITE_MODES:
            mode_code, raw_mode = "w", mode[0] + "b"
        else:
            raise ValueError(f"invalid mode: {mode!r}")
        if isinstance(filename, (str, bytes, os.PathLike)):
            self._fp = builtins.open(filename, raw_mode)
            self._closefp = True
            path = filename
        elif hasattr(filename, "read") or hasattr(filename, "write"):
            self._fp = filename
            path = None
        else:
            raise TypeError("filename must be a str, bytes, os.PathLike or file object")
        self._mode = mode_code
        self._name = os.fspath(filename) if path is not None else getattr(filename, "name", None)
        try:
            if mode_code == "r":
                raw = _EntryStream(self._fp, memlimit, threads)
                self._buffer = io.BufferedReader(raw)
            else:
                entry = _entry_name(path, self._fp) if name is None else name
                self._packer = _quen.Packer(self._fp.write, 1, block_size=block_size,
                                            threads=threads)
                self._packer.add(entry)
                self._pos = 0
        except BaseException:
            if self._closefp:
                self._fp.close()
            self._fp = None
            raise

    @property
    def closed(self):
        return self._fp is None

    @property
    def mode(self):
        return "rb" if self._mode == "r" else "wb"

    @property
    def name(self):
        self._check_open()
        return self._name

    def close(self):
        """Writes the rest of the archive (writing modes) and closes the file if it opened it."""
        if self._fp is None:
            return
        try:
            if self._mode == "r":
                self._buffer.close()
            else:
                self._packer.close()
        finally:
            try:
                if self._closefp:
                    self._fp.close()
            finally:
                self._fp = None
                self._closefp = False
                self._buffer = None
                self._packer = None

    def _check_open(self):
        if self._fp is None:
            raise ValueError("I/O operation on closed file")

    def _check_readable(self):
        self._check_open()
        if self._mode != "r":
            raise io.UnsupportedOperation("File not open for reading")

    def _check_writable(self):
        self._check_open()
        if self._mode != "w":
            raise io.UnsupportedOperation("File not open for writing")

    def fileno(self):
        self._check_open()
        return self._fp.fileno()

    def readable(self):
        self._check_open()
        return self._mode == "r"

    def writable(self):
        self._check_open()
        return self._mode == "w"

    def seekable(self):
        return self.readable() and self._buffer.seekable()

    def peek(self, n=0):
        self._check_readable()
        return self._buffer.peek(n)

    def read(self, size=-1):
        self._check_readable()
        return self._buffer.read(size)

    def read1(self, size=-1):
        self._check_readable()
        if size < 0:
            size = io.DEFAULT_BUFFER_SIZE
        return self._buffer.read1(size)

    def readinto(self, b):
        self._check_readable()
        return self._buffer.readinto(b)

    def readline(self, size=-1):
        self._check_readable()
        return self._buffer.readline(size)

    def readlines(self, size=-1):
        self._check_readable()
        return self._buffer.readlines(size)

    def write(self, data):
        """Adds data (a bytes-like object) to the entry; returns its length in bytes."""
        self._check_writable()
        with memoryview(data) as view:
            length = view.nbytes
            self._packer.write(view)
        self._pos += length
        return length

    def seek(self, offset, whence=io.SEEK_SET):
        self._check_readable()
        if not self._buffer.seekable():
            raise io.UnsupportedOperation("the underlying file is not seekable")
        return self._buffer.seek(offset, whence)

    def tell(self):
        self._check_open()
        if self._mode == "r":
            return self._buffer.tell()
        return self._pos


def open(filename, mode="rb", *, block_size=_quen.DEFAULT_BLOCK_SIZE, threads=None,
         memlimit=None, name=None, encoding=None, errors=None, newline=None):
    """Opens a quen archive in binary or text mode, as bz2.open() does.

    mode is "r", "rb", "w", "wb", "x", "xb", "a" or "ab" for binary files, or "rt", "wt", "xt"
    or "at" for text, which takes encoding, errors and newline as io.TextIOWrapper does.
    """
    if "t" in mode:
        if "b" in mode:
            raise ValueError(f"invalid mode: {mode!r}")
    else:
        if encoding is not None:
            raise ValueError("argument 'encoding' not supported in binary mode")
        if errors is not None:
            raise ValueError("argument 'errors' not supported in binary mode")
        if newline is not None:
            raise ValueError("argument 'newline' not supported in binary mode")
    binary = QuenFile(filename, mode.replace("t", ""), block_size=block_size, threads=threads,
                      memlimit=memlimit, name=name)
    if "t" in mode:
        encoding = io.text_encoding(encoding)
        return io.TextIOWrapper(binary, encoding, errors, newline)
    return binary
