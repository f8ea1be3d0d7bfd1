// SPDX-License-Identifier: MIT
// A quen run as a child process that a test steers while it runs: its output is read piece by
// piece from a pipe with a small buffer (so a run that prints stops once the test stops reading),
// signals are sent at chosen points, and its input may be a FIFO the test feeds. POSIX, with
// Linux's F_SETPIPE_SZ for the small pipe.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "support/quen_run.h"

struct ChildOptions {
  std::string outputFile;          // standard output is appended to this file instead
  uint64_t fileSizeLimit = 0;      // RLIMIT_FSIZE; SIGXFSZ keeps its default action
  std::vector<int> ignoredSignals; // set to SIG_IGN before quen starts (as nohup does)
  bool unprivileged = false;       // as RunOptions::unprivileged
  std::vector<std::string> env;    // extra "NAME=value" entries for the environment
};

class QuenChild {
 public:
  // Starts quen with args in dir; standard input is /dev/null, and the six signals quen cleans
  // up after have their default action unless options ignore them.
  QuenChild(const ScratchDir& dir, const std::vector<std::string>& args,
            const ChildOptions& options = ChildOptions());
  ~QuenChild();  // kills and reaps a child still running
  QuenChild(const QuenChild&) = delete;
  QuenChild& operator=(const QuenChild&) = delete;

  // Reads the output until it ends with text. False when the output ended first.
  bool ReadUntil(const std::string& text);
  void Signal(int sig);
  void CloseOutput();  // closes the test's end of the output pipe
  bool Running();      // false once the child has ended (it is then reaped, and Wait gives its status)
  // Reads the rest of the output (unless closed) and reaps the child: the status as QuenResult's.
  int Wait();
  const std::string& output() const { return output_; }
  int pid() const { return pid_; }  // -1 once the child is reaped

 private:
  int pid_ = -1;
  int status_ = -1;  // set when Running saw the end
  int outputFd_ = -1;
  std::string output_;
};

// The threads the process pid runs (0: this process), from /proc; -1 when it cannot be read.
int ThreadsOf(int pid);
