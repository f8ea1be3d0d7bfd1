// SPDX-License-Identifier: MIT
// When the files a run writes reach the disk. A file that replaces an existing one is flushed
// before its rename (so the name never shows an unfinished file after a crash); a new file, and
// the directories that received renames, may instead be flushed once for the whole run, at its
// end: a few held descriptors are fsynced there, and past that the file system as a whole is
// flushed with Linux's syncfs. Used by the safe writer (output_file.h); one thread at a time.
#pragma once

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

// For the safe writer. Before the rename of a file open on fd into the directory dirFd:
// flushes it now, or records it for FinishSync (a new file under kAtEnd). False after a failed
// flush (errno set).
bool SyncFileBeforeRename(int fd, int dirFd, bool replaces);
// After a rename into dirFd: flushes the directory now, or records it for FinishSync. A file
// system that refuses a directory's fsync changes nothing about the file, so no result.
void SyncDirectoryAfterRename(int dirFd);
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
