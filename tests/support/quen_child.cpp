// SPDX-License-Identifier: MIT
// The steered child run of quen; see quen_child.h.
#include "support/quen_child.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

// Starts quen in a forked child and lets a test read its output, signal it and collect its end.
// pid_ is positive while the child is unreaped and -1 afterwards, so no signal reaches a process
// that has since been given the same number. Running and Wait can both reap; a status seen by
// Running is kept in status_ for a later Wait. What ReadUntil and Wait read gathers in output_.
QuenChild::QuenChild(const ScratchDir& dir, const std::vector<std::string>& args,
                     const ChildOptions& options) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "cannot make the output pipe";
    return;
  }
  // A pipe of one page: a run that prints stops soon after the test stops reading.
  if (fcntl(fds[1], F_SETPIPE_SZ, 4096) < 0) ADD_FAILURE() << "cannot shrink the output pipe";
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    if (chdir(dir.path().c_str()) != 0) _exit(125);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    // Opened after the chdir, so a relative name lies in dir.
    int out = options.outputFile.empty()
                  ? fds[1]
                  : open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    dup2(out, 1);
    if (options.fileSizeLimit != 0) {
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = options.fileSizeLimit;
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The test may ignore SIGPIPE for its own writes; quen starts with the usual dispositions.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ, SIGXCPU}) signal(sig, SIG_DFL);
    // Must follow the reset above; an ignored signal stays ignored across exec.
    for (int sig : options.ignoredSignals) signal(sig, SIG_IGN);
    for (const std::string& entry : options.env) putenv(const_cast<char*>(entry.c_str()));
    ExecQuen(args, options.unprivileged);
  }
  // With this end left open here, reads would never see the end of the output.
  close(fds[1]);
  outputFd_ = fds[0];
}

QuenChild::~QuenChild() {
  if (pid_ > 0) {
    // Killed before the wait, as a child blocked on a full pipe would never end by itself.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  CloseOutput();
}

bool QuenChild::ReadUntil(const std::string& text) {
  char c;
  // One byte per read leaves everything after text in the pipe. If output_ already ends with text,
  // nothing is read.
  while (output_.size() < text.size() ||
         output_.compare(output_.size() - text.size(), text.size(), text) != 0) {
    if (outputFd_ < 0 || read(outputFd_, &c, 1) != 1) return false;
    output_.push_back(c);
  }
  return true;
}

void QuenChild::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

void QuenChild::CloseOutput() {
  if (outputFd_ >= 0) close(outputFd_);
  outputFd_ = -1;
}

bool QuenChild::Running() {
  int wstatus = 0;
  // waitpid gives 0 while the child runs, and pid_ is then still positive.
  if (pid_ <= 0 || waitpid(pid_, &wstatus, WNOHANG) != pid_) return pid_ > 0;
  pid_ = -1;
  status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return false;
}

int QuenChild::Wait() {
  char buffer[4096];
  ssize_t got;
  // Drained before reaping, since a child with more to print than the pipe holds could not exit.
  while (outputFd_ >= 0 && (got = read(outputFd_, buffer, sizeof buffer)) > 0) {
    output_.append(buffer, static_cast<size_t>(got));
  }
  if (pid_ < 0 && status_ >= 0) return status_;
  int wstatus = 0;
  if (pid_ <= 0 || waitpid(pid_, &wstatus, 0) != pid_) {
    ADD_FAILURE() << "cannot reap the child";
    return -1;
  }
  pid_ = -1;
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

int ThreadsOf(int pid) {
  const std::string path = pid == 0 ? "/proc/self/task" : "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* e = readdir(dir)) {
    // Each thread is an entry of the directory; this skips "." and "..".
    if (e->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}
