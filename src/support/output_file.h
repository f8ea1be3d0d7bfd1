// SPDX-License-Identifier: MIT
// Files the run writes (the archive, each unpacked file): written to a new temporary file in the
// target's own directory, flushed to disk, and renamed over the final name only once complete, so
// that whatever stood under that name stays exactly as it was until then and on any failure.
// POSIX only (openat with O_EXCL | O_NOFOLLOW, fsync, renameat). The run's temporary file is
// recorded for the signal handler (signals.h).
#pragma once
#include <sys/stat.h>

#include <cstdio>
#include <string>

enum class OutputKind {
  kReplace,  // a temporary file, renamed over the final name by CommitOutput
  kInPlace,  // no temporary file could be made: the existing regular file is truncated and written
  kDirect,   // not a regular file (device, pipe, terminal, a standard stream): written as it is
};

struct OutputFile {
  FILE* stream = nullptr;  // open for writing while the output is open; unbuffered settings are
                           // the caller's (setvbuf before the first write)
  OutputKind kind = OutputKind::kDirect;
  int dirFd = -1;          // kReplace, kInPlace: the directory, owned by the output
  std::string name;        // the final name: in dirFd, or the path as given for kDirect
  char tempName[16] = {};  // kReplace: the temporary file's name in dirFd
  bool regular = false;    // kDirect: a regular file, removed by DiscardOutput
  bool replaces = false;   // a file stood under the final name when the output was opened
  struct stat replaced = {};  // that file's identity (device and inode)
};

// Opens a new output for the name leaf (one component, never followed if it is a link) in the
// directory dirFd, which the output owns from here on (closed by Commit or Discard, or here on
// failure). Whatever stands at leaf (a file, a link, a hard link, a FIFO) is replaced by the final
// rename and never opened, except in place: where no temporary file can be made (EACCES, EPERM)
// or another user's file in a sticky directory could not be renamed over, an existing regular
// file is written in place, if it has one link or mayWriteLinked. A directory at leaf, or a leaf
// "", "." or "..", fails. A new file gets 0666 less the umask, a replaced regular file keeps its
// permission bits. False (errno set, nothing made) when no output could be opened.
bool OpenOutputAt(int dirFd, const char* leaf, bool mayWriteLinked, OutputFile* out);

// Opens the output for path (the archive name as the user gave it). A path that is a symbolic
// link is followed to its target, and the temporary file goes beside the target; a target that is
// not a regular file, or is the same file as standard input, output or error, is opened directly
// with fopen "wb". False (errno set) when it cannot be opened.
bool OpenOutputPath(const char* path, OutputFile* out);

// True when a and b describe the same file (device and inode).
inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when info (from fstat of an open file) is the output's own file or the file it replaces.
bool IsOutputFile(const OutputFile& out, const struct stat& info);

// Flushes and closes the output; kReplace and kInPlace also fsync the file, and kReplace renames
// the temporary file over the final name and fsyncs the directory. True when the output is
// complete under its final name; false after a write, fsync, close or rename error, and then the
// temporary file is gone (kInPlace: the incomplete file is removed) and nothing else changed.
bool CommitOutput(OutputFile* out);

// Closes the output and removes what it wrote: the temporary file (whatever stood under the final
// name stays as it was), the incomplete file written in place, or a regular direct output.
void DiscardOutput(OutputFile* out);
