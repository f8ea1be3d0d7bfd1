// SPDX-License-Identifier: MIT
// Checks on the files packing reads: what an input is before it is read, and whether a regular
// file changed while it was read. POSIX only (fstat).
#pragma once
#include <sys/stat.h>

#include <cstdio>

#include "output_file.h"

enum class InputKind {
  kStorable,       // a regular file, a pipe or a device: stored
  kDirectory,      // not stored
  kArchiveItself,  // the archive being written, or the file it replaces: not stored
};

// Looks at the input open in in before it is read; *before receives its fstat for
// ChangedWhileRead (a failed fstat counts as storable, with nothing to compare later).
InputKind CheckInput(FILE* in, const OutputFile& archive, struct stat* before);

// True when in is a regular file whose size, modification time or change time now differ from
// before (the input was stored as read, which may mix old and new bytes).
bool ChangedWhileRead(FILE* in, const struct stat& before);
