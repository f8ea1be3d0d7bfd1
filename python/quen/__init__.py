# SPDX-License-Identifier: MIT
"""quen archives from Python, in the manner of the standard library's bz2 and lzma.

compress() and decompress() code whole buffers; open() and QuenFile read and write archives as
file objects (text modes through io.TextIOWrapper); Compressor and Decompressor code piece by
piece; ArchiveReader and ArchiveWriter read and write archives of many entries. The bytes are
those the quen program writes and reads. Coding runs without the GIL, on the library's worker
threads (threads=None: as many as the machine's processors; 0: none).
"""
from . import _quen
from ._quen import (
    DEFAULT_BLOCK_SIZE,
    LIBRARY_VERSION,
    LIBRARY_VERSION_NUMBER,
    MAX_BLOCK_SIZE,
    MAX_ENTRIES,
    MAX_NAME_LENGTH,
    MAX_THREADS,
    DamagedError,
    Decompressor,
    Error,
    MemoryLimitError,
    NotAnArchiveError,
    TrailingDataError,
    TruncatedError,
    compress,
    decompress,
    is_archive,
    threads_default,
)
from ._archive import ArchiveEntry, ArchiveReader, ArchiveWriter
from ._file import QuenFile, open
from ._incremental import Compressor

__version__ = _quen.VERSION

__all__ = [
    "ArchiveEntry", "ArchiveReader", "ArchiveWriter", "Compressor", "DamagedError",
    "Decompressor", "Error", "MemoryLimitError", "NotAnArchiveError", "QuenFile",
    "TrailingDataError", "TruncatedError", "compress", "decompress", "is_archive", "open",
    "threads_default", "DEFAULT_BLOCK_SIZE", "MAX_BLOCK_SIZE", "MAX_ENTRIES", "MAX_NAME_LENGTH",
    "MAX_THREADS", "LIBRARY_VERSION", "LIBRARY_VERSION_NUMBER",
]
