// SPDX-License-Identifier: MIT
// When the files a run writes reach the disk. A file that replaces an existing one is flushed
// before its rename (so the name never shows an unfinished file after a crash); a new file, and
// the directories that received renames, may instead be flushed once for the whole run, at its
// end: a few held descriptors are fsynced there, and past that the file system as a whole is
// flushed with Linux's syncfs. Used by the safe writer (output_file.h); one thread at a time.
#pragma once
#include <sys/types.h>

enum class SyncMode {
  kAlways,  // every file fsynced before its rename, every directory right after it (the default,
            // for a program that writes one file and ends)
  kAtEnd,   // replaced files as kAlways; new files and directories made durable by FinishSync
  kNever,   // nothing is flushed: a crash may lose or empty what the run wrote
};

// The mode of every later commit. Set it before the first output is opened.
void SetSyncMode(SyncMode mode);
SyncMode CurrentSyncMode();

// The mode named by text ("always" or "never"); false (and *mode unchanged) for anything else.
bool ParseSyncMode(const char* text, SyncMode* mode);

// The directory one commit renames or links into (fd borrowed), looked at once for both of the
// commit's calls below: a file made in it lies on its file system.
struct SyncDirectory {
  explicit SyncDirectory(int dirFd) : fd(dirFd) {}
  int fd;
  bool identified = false;
  dev_t device = 0;
  ino_t inode = 0;
};

// For the safe writer. Before the rename (or link) of a file open on fd into dir: flushes it
// now, or records it for FinishSync (a new file under kAtEnd). False after a failed flush
// (errno set).
bool SyncFileBeforeRename(int fd, SyncDirectory* dir, bool replaces);
// After a rename into dir: flushes the directory now, or records it for FinishSync. A file
// system that refuses a directory's fsync changes nothing about the file, so no result.
void SyncDirectoryAfterRename(SyncDirectory* dir);
// Flushes an output written in place (the copy over an existing file) unless the mode is kNever.
bool SyncInPlace(int fd);

// Makes everything recorded durable: the held files and directories fsynced, the file systems
// past the held count flushed whole. True when nothing was pending or every flush succeeded;
// the record is empty afterwards either way. Call before the run's last message.
bool FinishSync();

// Test hook: how the pending record stands (held files, held directories, whole file systems).
struct SyncPending {
  int files;
  int directories;
  int fileSystems;
};
SyncPending PendingSync();
