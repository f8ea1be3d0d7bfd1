// SPDX-License-Identifier: MIT
// CheckInput and ChangedWhileRead, from fstat of the open input.
#include "input_check.h"

// One fstat before an input is read both classifies it and serves as the baseline for a second one
// afterwards.
InputKind CheckInput(FILE* in, const OutputFile& archive, struct stat* before) {
  *before = {};
  // On failure the zeroed st_mode is not S_ISREG, so ChangedWhileRead later returns false.
  if (fstat(fileno(in), before) != 0) return InputKind::kStorable;
  if (S_ISDIR(before->st_mode)) return InputKind::kDirectory;
  if (IsOutputFile(archive, *before)) return InputKind::kArchiveItself;
  return InputKind::kStorable;
}

bool ChangedWhileRead(FILE* in, const struct stat& before) {
  struct stat now;
  if (!S_ISREG(before.st_mode) || fstat(fileno(in), &now) != 0) return false;
  // The change time also catches a same-size rewrite whose modification time was set back.
  return now.st_size != before.st_size || now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
         now.st_ctim.tv_sec != before.st_ctim.tv_sec || now.st_ctim.tv_nsec != before.st_ctim.tv_nsec;
}
