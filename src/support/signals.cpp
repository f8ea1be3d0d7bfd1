// SPDX-License-Identifier: MIT
// The cleanup handler for the signals that end a run, and the record of the run's file in the
// making. The handler does only async-signal-safe work: unlinkat, sigaction, raise, sigprocmask.
#include "signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace {

const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ, SIGXCPU};
constexpr size_t kMaxRecordedName = 4095;

// Written only with the signals blocked, read by the handler: up to two files.
constexpr int kRecords = 2;
volatile sig_atomic_t recorded[kRecords] = {};
int recordedDir[kRecords] = {-1, -1};
char recordedName[kRecords][kMaxRecordedName + 1];
int oldestRecord = 0;  // the record a third file replaces

sigset_t CleanupSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kCleanupSignals) sigaddset(&set, sig);
  return set;
}

// Removes the recorded file, then ends the process by sig with its default action, so that the
// parent sees the usual status (130 for SIGINT in a shell, and so on).
void OnCleanupSignal(int sig) {
  for (int i = 0; i < kRecords; ++i) {
    if (recorded[i] != 0) unlinkat(recordedDir[i], recordedName[i], 0);
  }
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
  raise(sig);  // pending until the unblock below, as sig is blocked inside its handler
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

}  // namespace

void InstallCleanupHandlers() {
  for (int sig : kCleanupSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnCleanupSignal;
    action.sa_mask = CleanupSet();  // one cleanup at a time
    sigaction(sig, &action, nullptr);
  }
}

SignalBlock::SignalBlock() {
  static_assert(sizeof(sigset_t) <= sizeof saved_, "sigset_t fits the saved mask");
  sigset_t set = CleanupSet();
  sigset_t old;
  sigprocmask(SIG_BLOCK, &set, &old);
  std::memcpy(saved_, &old, sizeof old);
}

SignalBlock::~SignalBlock() {
  sigset_t old;
  std::memcpy(&old, saved_, sizeof old);
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

bool RecordRunFile(int dirFd, const char* name) {
  size_t length = std::strlen(name);
  if (length > kMaxRecordedName) return false;
  int slot = recorded[0] == 0 ? 0 : recorded[1] == 0 ? 1 : oldestRecord;
  oldestRecord = 1 - slot;
  std::memcpy(recordedName[slot], name, length + 1);
  recordedDir[slot] = dirFd;
  recorded[slot] = 1;
  return true;
}

void ClearRunFile(int dirFd, const char* name) {
  for (int i = 0; i < kRecords; ++i) {
    if (recorded[i] != 0 && recordedDir[i] == dirFd && std::strcmp(recordedName[i], name) == 0) {
      recorded[i] = 0;
    }
  }
}
