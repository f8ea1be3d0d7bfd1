# SPDX-License-Identifier: MIT
"""quen.Compressor: a one-entry archive written piece by piece, as bz2.BZ2Compressor works.

It hands the pieces to quen._quen.Packer, which codes on a thread of its own and the library's
workers; compress() returns the archive bytes that are ready so far.
"""
import threading

from . import _quen


class Compressor:
    """Compressor(*, block_size=DEFAULT_BLOCK_SIZE, threads=None, name="data")

    Writes an archive of one entry, stored under name (str or bytes), piece by piece: each
    compress(data) returns the archive bytes ready so far (blocks are coded once full), and
    flush() ends the entry and the archive and returns the rest. The bytes are those compress()
    and the quen program write for the same content, name and block size.
    """

    def __init__(self, *, block_size=_quen.DEFAULT_BLOCK_SIZE, threads=None, name="data"):
        self._pieces = []
        self._lock = threading.Lock()
        self._flushed = False
        self._packer = _quen.Packer(self._pieces.append, 1, block_size=block_size,
                                    threads=threads)
        self._packer.add(name)

    def _ready(self):
        out = b"".join(self._pieces)
        self._pieces.clear()
        return out

    def compress(self, data):
        """Adds data (a bytes-like object); returns the archive bytes ready so far."""
        with self._lock:
            if self._flushed:
                raise ValueError("Compressor has been flushed")
            self._packer.write(data)
            return self._ready()

    def flush(self):
        """Ends the entry and the archive; returns the rest of its bytes."""
        with self._lock:
            if self._flushed:
                raise ValueError("Compressor has been flushed")
            self._flushed = True
            self._packer.close()
            return self._ready()
