# SPDX-License-Identifier: MIT
"""ArchiveReader and ArchiveWriter: archives of many entries, as the quen program makes them.

Both code on a thread of their own (and the library's workers) through quen._quen.Unpacker and
quen._quen.Packer; the file is read or written strictly in sequence, so pipes will do.
"""
import builtins
import io
import os

from . import _quen

_CHUNK = 1 << 20  # bytes read at a time from a file object given to ArchiveWriter.add()


def _open_file(file, mode):
    """(file object, whether we opened it) for a path or a file object."""
    if isinstance(file, (str, bytes, os.PathLike)):
        return builtins.open(file, mode), True
    if not (hasattr(file, "read") or hasattr(file, "write")):
        raise TypeError("file must be a str, bytes, os.PathLike or file object")
    return file, False


class _EntryData(io.RawIOBase):
    """The data of the reader's current entry."""

    def __init__(self, reader, serial):
        super().__init__()
        self._reader = reader
        self._serial = serial

    def readable(self):
        return True

    def readinto(self, b):
        if self._reader._serial != self._serial:
            raise ValueError("the archive reader has moved past this entry")
        with memoryview(b) as view, view.cast("B") as out:
            if len(out) == 0:
                return 0
            return self._reader._unpacker.readinto(out)


class ArchiveEntry:
    """An entry of an archive: name (bytes, as stored; its first MAX_NAME_LENGTH bytes when
    name_too_long), stored (False: the file was not stored), index (from 1) and count (the
    archive's entries). A stored entry's data is read with read() or through file, a binary
    file object, until the reader moves to the next entry."""

    def __init__(self, reader, serial, name, stored, index, count, name_too_long):
        self.name = name
        self.name_too_long = name_too_long
        self.stored = stored
        self.index = index
        self.count = count
        self.file = io.BufferedReader(_EntryData(reader, serial)) if stored else io.BytesIO()

    def read(self, size=-1):
        return self.file.read(size)

    def __repr__(self):
        return (f"<quen.ArchiveEntry {self.index}/{self.count} {self.name!r}"
                f"{'' if self.stored else ' not stored'}>")


class ArchiveReader:
    """Iterates the entries of one archive read from file (a path or a binary file object).

    Raises quen.TrailingDataError at the end when bytes follow the last counted entry, and the
    other quen.Error subclasses where the archive is damaged or ends early.
    """

    def __init__(self, file, *, memlimit=None, threads=None):
        self._fp, self._closefp = _open_file(file, "rb")
        try:
            self._unpacker = _quen.Unpacker(self._fp.read, False, memlimit=memlimit,
                                            threads=threads)
        except BaseException:
            if self._closefp:
                self._fp.close()
            raise
        self._serial = 0

    def __iter__(self):
        return self

    def __next__(self):
        if self._fp is None:
            raise ValueError("I/O operation on closed archive")
        self._serial += 1
        entry = self._unpacker.next_entry()
        if entry is None:
            raise StopIteration
        return ArchiveEntry(self, self._serial, *entry)

    def close(self):
        if self._fp is None:
            return
        self._unpacker.close()
        if self._closefp:
            self._fp.close()
        self._fp = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class ArchiveWriter:
    """Writes an archive of count entries to file (a path or a binary file object), each added
    with add(name, data) or add_missing(), in blocks of block_size bytes on threads workers
    (None: the library's default). close() (or the end of a with block) ends it; it raises
    ValueError when fewer entries than count were added, and the archive is then incomplete."""

    def __init__(self, file, count, *, block_size=_quen.DEFAULT_BLOCK_SIZE, threads=None):
        self._fp, self._closefp = _open_file(file, "wb")
        try:
            self._packer = _quen.Packer(self._fp.write, count, block_size=block_size,
                                        threads=threads)
        except BaseException:
            if self._closefp:
                self._fp.close()
            raise
        self._count = count
        self._added = 0

    def _next(self):
        if self._fp is None:
            raise ValueError("I/O operation on closed archive")
        if self._added == self._count:
            raise ValueError(f"the archive holds {self._count} entries, all added")
        self._added += 1

    def add(self, name, data):
        """Adds an entry stored under name (str, encoded with os.fsencode, or bytes; at most
        MAX_NAME_LENGTH bytes) holding data: a bytes-like object or a binary file object."""
        self._next()
        try:
            self._packer.add(name)
        except ValueError:
            self._added -= 1
            raise
        if hasattr(data, "read"):
            while True:
                chunk = data.read(_CHUNK)
                if not chunk:
                    break
                self._packer.write(chunk)
        else:
            self._packer.write(data)
        self._packer.end_entry()

    def add_missing(self):
        """Adds an entry for a file that is not stored."""
        self._next()
        self._packer.add(None)

    def close(self):
        if self._fp is None:
            return
        try:
            if self._added < self._count:
                self._packer.abort()
                raise ValueError(f"{self._count - self._added} of the archive's {self._count} "
                                 "entries were not added; the archive is incomplete")
            self._packer.close()
        finally:
            if self._closefp:
                self._fp.close()
            self._fp = None

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        if exc_type is not None and self._fp is not None:
            self._packer.abort()
            if self._closefp:
                self._fp.close()
            self._fp = None
            return
        self.close()
