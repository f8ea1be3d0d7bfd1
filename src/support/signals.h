// SPDX-License-Identifier: MIT
// The run's one file in the making and the signals that end a run early: SIGINT, SIGTERM, SIGHUP,
// SIGPIPE, SIGXFSZ and SIGXCPU remove that file, then end the process by the same signal.
// POSIX only (sigaction, sigprocmask, unlinkat).
#pragma once

// Installs the handler for the six signals, except those ignored when the process started (a
// run under nohup keeps SIGHUP ignored). Call once, before any output file is made.
void InstallCleanupHandlers();

// Blocks the six signals while it lives and restores the previous mask when it goes. Creating a
// file and recording it, and renaming it and clearing the record, each happen inside one block,
// so that a signal never sees a file that exists but is not recorded (or the reverse).
class SignalBlock {
 public:
  SignalBlock();
  ~SignalBlock();
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  unsigned char saved_[128];  // the previous sigset_t (its size varies by system)
};

// Records name (relative to the open directory dirFd, which must stay open until the record is
// cleared) as a file a signal removes. Two files at a time (unpacking writes an entry while the
// one before it is finished); a third record replaces the oldest. Returns false, recording
// nothing, when name is longer than 4095 bytes. Call inside a SignalBlock.
bool RecordRunFile(int dirFd, const char* name);
// Forgets the record of name in dirFd. Call inside a SignalBlock.
void ClearRunFile(int dirFd, const char* name);
