// SPDX-License-Identifier: MIT
// Helpers for tests that drive the real quen program (QUEN_BINARY): scratch directories and
// files under TMPDIR, runs with a given standard input, and masking of the times in its output.
// POSIX only.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Where tests make their scratch files: TMPDIR, or /tmp when TMPDIR is unset or empty.
std::string ScratchBase();
// A new file without a name under ScratchBase(), open for reading and writing, or null
// (std::tmpfile() would always take /tmp).
FILE* ScratchFile();

// A fresh, empty temporary directory, removed with everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }
  // Files named relative to the directory; Write replaces the file with bytes.
  void Write(const std::string& name, const std::string& bytes) const;
  std::string Read(const std::string& name) const;  // fails the test when it cannot be read
  bool Exists(const std::string& name) const;
  std::vector<std::string> List() const;  // names of the directory's entries, sorted

 private:
  std::string path_;
};

struct QuenResult {
  std::string output;  // everything the program wrote to standard output
  int status;          // exit status 0..255, or 128 + signal number when a signal ended it
  uint64_t peakKiB = 0;  // RunQuenIn: the run's peak resident memory (ru_maxrss)
};

struct RunOptions {
  std::string input;                 // standard input, then its end; empty by default
  uint64_t addressSpaceLimit = 0;    // bytes of address space for the run; 0 means no limit
  uint64_t fileSizeLimit = 0;        // largest file the run may write (a longer write fails
                                     // with an error instead of a signal); 0 means no limit
  std::vector<std::string> env;      // extra "NAME=value" entries for the environment
  bool unprivileged = false;         // when the test runs as root, the run is user and group
                                     // 65534 with no supplementary groups (see ExecQuen)
  uint64_t descriptorLimit = 0;      // RLIMIT_NOFILE for the run; 0 means as inherited
};

// In a forked child: runs quen with args (the program name not included). With unprivileged,
// a child running as root first becomes user and group 65534 with no supplementary groups, so
// that file permissions bind the run as they bind a user's. Never returns (status 124 when the
// change of user failed, 126 when quen could not be run).
[[noreturn]] void ExecQuen(const std::vector<std::string>& args, bool unprivileged);

// Runs quen with args (the program name not included) in dir; standard error passes through.
QuenResult RunQuenIn(const ScratchDir& dir, const std::vector<std::string>& args,
                     const RunOptions& options = RunOptions());
// Runs quen with args in dir while its standard input stays open and empty for holdMs
// milliseconds, then ends the input. Returns true when quen was still running at that point
// (it waited for input); *result receives the run's output and status.
bool QuenWaitsForInput(const ScratchDir& dir, const std::vector<std::string>& args, int holdMs,
                       QuenResult* result);
// The same in a fresh scratch directory that is removed afterwards, with input as standard input.
QuenResult RunQuen(const std::vector<std::string>& args, const std::string& input = "");

// Replaces the figures of "\t123ms" and "Total time: 45ms" by "N", so outputs compare exactly.
std::string MaskTimes(const std::string& output);
// Drops the progress marks (runs of 'D', 'W', 'H' and backspace that end just before a tab, a
// newline or the end), which depend on the transform and the coder rather than the front end.
std::string WithoutMarks(const std::string& output);
// The output after the banner (which ends at the first newline; the banner has none itself).
std::string AfterBanner(const std::string& output);

// The header quen writes: signature, block size (little-endian), file count.
std::string ArchiveHeader(uint32_t blockSize, uint8_t count);

// Unpacks the archive bytes in-process with UnpackArchive, with dir as the current directory
// and standard output silenced for the run; returns UnpackArchive's result. wideQueue: whether
// the decoder may use its sixteen-entry queue (where the processor has AVX2).
int UnpackInProcess(const std::string& archive, const std::string& dir, bool wideQueue = true);
