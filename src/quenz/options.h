// SPDX-License-Identifier: MIT
// quenz's command line: the options as gzip, xz and zstd users type them (getopt_long, combined
// short flags, "--" ending the options), the name it was invoked under, and the sizes that -b
// and -M take. Relies on the limits of quen.h.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

enum class Mode { kCompress, kDecompress, kTest, kList };

struct Options {
  Mode mode = Mode::kCompress;
  bool toStdout = false;     // -c: data to standard output, the inputs kept
  bool removeInput = false;  // --rm (-k turns it off again)
  bool force = false;        // -f
  bool quiet = false;        // -q: no warnings
  bool verbose = false;      // -v: progress and a line per file
  bool threadsGiven = false; // -T was given (then threads holds it; 0: every usable core)
  uint32_t threads = 0;
  uint32_t blockSize = 0x400000;  // -b, bytes
  uint64_t memoryLimit = 0;       // -M, bytes; 0: none
  std::vector<std::string> files; // empty: standard input
};

// Reads argv into *options. Returns -1 to go on, or the exit status the run ends with at once
// (0 after --help or --version, 1 after a usage error, both with their message printed).
int ParseOptions(int argc, char** argv, Options* options);
