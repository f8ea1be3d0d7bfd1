// SPDX-License-Identifier: MIT
// Files the run writes (the archive, each unpacked file): written to a new temporary file in the
// target's own directory, flushed to disk, and renamed over the final name only once complete, so
// that whatever stood under that name stays exactly as it was until then and on any failure.
// Where no file can be made in that directory, the output goes to an unnamed temporary file under
// TMPDIR and is copied over the existing file only once complete, into room reserved first.
// A new file (nothing stood under its name) is made without a name in its directory where the
// file system allows (Linux's O_TMPFILE) and linked under its final name once complete, which
// costs fewer calls than a temporary name and a rename, and leaves nothing behind if the run
// dies. POSIX (openat with O_EXCL | O_NOFOLLOW, fsync, renameat), with Linux's O_TMPFILE, linkat
// through /proc/self/fd, O_PATH and fallocate where present. The run's temporary file is recorded for the signal handler
// (signals.h). Nothing here prints: the caller turns failures into its messages.
#pragma once
#include <sys/stat.h>

#include <cstdio>
#include <string>

enum class OutputKind {
  kReplace,  // a temporary file, renamed over the final name by CommitOutput (or, unnamed,
             // linked under it)
  kCopyOver, // no temporary file could be made beside it: an unnamed temporary file under TMPDIR,
             // copied over the existing regular file by CommitOutput
  kDirect,   // not a regular file (device, pipe, terminal, a standard stream): written as it is
};

struct OutputFile {
  FILE* stream = nullptr;  // open for writing while the output is open; unbuffered settings are
                           // the caller's (setvbuf before the first write)
  OutputKind kind = OutputKind::kDirect;
  int dirFd = -1;          // kReplace, kCopyOver: the directory, owned by the output
  int targetFd = -1;       // kCopyOver: the existing file, open for writing and untouched until
                           // the commit copies over it
  std::string name;        // the final name: in dirFd, or the path as given for kDirect
  char tempName[16] = {};  // kReplace: the temporary file's name in dirFd ("" while unnamed)
  bool unnamed = false;    // kReplace: a file with no name yet (O_TMPFILE), linked by the commit
  bool regular = false;    // kDirect: a regular file, removed by DiscardOutput
  bool replaces = false;   // a file stood under the final name when the output was opened
  struct stat replaced = {};  // that file's identity (device and inode)
  bool refused = false;    // set by a failed OpenOutputAt or CommitOutput when the existing file
                           // could not be replaced safely (no temporary file under TMPDIR, or
                           // no room reserved for the copy): that file stays untouched
};

// Opens a new output for the name leaf (one component, never followed if it is a link) in the
// directory dirFd, which the output owns from here on (closed by Commit or Discard, or here on
// failure). Whatever stands at leaf (a file, a link, a hard link, a FIFO) is replaced by the final
// rename and never opened, except where no temporary file can be made in dirFd (EACCES, EPERM)
// or another user's file in a sticky directory could not be renamed over: then an existing
// regular file that this user may write, with one link or mayWriteLinked, is replaced by a copy
// (kCopyOver); when no temporary file can be made under TMPDIR either, out->refused is set and
// the call fails. A directory at leaf, or a leaf "", "." or "..", fails. A new file gets 0666
// less the umask, a replaced regular file keeps its permission bits. False (errno set, nothing
// made, nothing changed) when no output could be opened.
bool OpenOutputAt(int dirFd, const char* leaf, bool mayWriteLinked, OutputFile* out);

// Opens the output for path (the archive name as the user gave it). A path that is a symbolic
// link is followed to its target, and the temporary file goes beside the target; a target that is
// not a regular file, or is the same file as standard input, output or error, is opened directly
// with fopen "wb". A directory that cannot be read (only searched) is opened with O_PATH for the
// temporary file. False (errno set; out->refused as for OpenOutputAt) when it cannot be opened.
bool OpenOutputPath(const char* path, OutputFile* out);

// True when a and b describe the same file (device and inode).
inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when info (from fstat of an open file) is the output's own file or the file it replaces.
bool IsOutputFile(const OutputFile& out, const struct stat& info);

// Flushes and closes the output; kReplace fsyncs the file, renames the temporary file over the
// final name (links an unnamed one under it; should a file have appeared there meanwhile, the
// link goes to a temporary name renamed over it) and fsyncs the directory (a new file and the directory at the run's end instead,
// or not at all, as the sync mode says: durability.h); kCopyOver reserves room for the whole
// output in the existing file (refused, and that file untouched, when it cannot: no room, or
// over the file size limit), then with the cleanup signals held copies it over that file, cuts
// the file to its new size and fsyncs it. True when the output is complete under its final
// name; false after an error, and then the temporary file is gone and (but for an I/O error
// inside the copy itself) nothing else changed.
bool CommitOutput(OutputFile* out);

// Closes the output and removes what it wrote: the temporary file (whatever stood under the final
// name stays as it was), or a regular direct output.
void DiscardOutput(OutputFile* out);
