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

// Written only with the signals blocked, read by the handler.
volatile sig_atomic_t recorded = 0;
int recordedDir = -1;
char recordedName[kMaxRecordedName + 1];

sigset_t CleanupSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kCleanupSignals) sigaddset(&set, sig);
  return set;
}

// Removes the recorded file, then ends the process by sig with its default action, so that the
// parent sees the usual status (130 for SIGINT in a shell, and so on).
void OnCleanupSignal(int sig) {
  if (recorded != 0) unlinkat(recordedDir, recordedName, 0);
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
  std::memcpy(recordedName, name, length + 1);
  recordedDir = dirFd;
  recorded = 1;
  return true;
}

void ClearRunFile() { recorded = 0; }
