// SPDX-License-Identifier: MIT
// The ends of one quenz job: the input (a named file or standard input, read through its
// descriptor) and the output (standard output, or a file through the safe writer: a temporary
// file beside it, fsync, rename). Relies on the safe writer and the signal cleanup of program
// support.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "output_file.h"

struct Input {
  int fd = -1;
  bool standard = false;     // standard input (not closed)
  std::string path;          // as given; empty for standard input
  std::string shown;         // as messages show it: escaped, or "(stdin)"
  struct stat info = {};
  int error = 0;             // errno of a failed read; 0 while none
  std::vector<uint8_t> held; // bytes to hand out before the descriptor's (read ahead, given back)
  size_t heldPos = 0;
};

// Opens path ("-": standard input). False after a message (and status 1) when it cannot be
// opened or is a directory.
bool OpenInput(const std::string& path, Input* in);
void CloseInput(Input* in);
// Up to capacity bytes: the held bytes first, then one read of the descriptor (what a pipe has,
// without waiting for more). 0 at the end or after a read error (in->error set).
size_t ReadSome(Input* in, void* dst, size_t capacity);
// Gives bytes back, to be read again before those still held.
void GiveBack(Input* in, const void* bytes, size_t size);
// Reads ahead until at least want bytes are held (fewer at the end); the held bytes.
size_t Peek(Input* in, size_t want, const uint8_t** bytes);

struct Output {
  bool standard = true;  // standard output; else file
  OutputFile file;       // the file being made through the safe writer
  std::string shown;     // as messages show it
  FILE* stream = nullptr;
  int error = 0;         // errno of the first failed write
  bool failed = false;
};

// Standard output, or a refusal (after a message) when it is a terminal and packed data would
// go there without force.
bool OpenStandardOutput(bool packed, bool force, Output* out);
// The output file path through the safe writer, in the directory of path and never through a
// link at its name. An existing file is refused without force. False after a message.
bool OpenOutputFile(const std::string& path, bool force, Output* out);
// The library's write function over an Output: fwrite, counted for the progress line; 1 (stop)
// after a write error, which stays in the Output.
int WriteOutput(void* opaque, const void* bytes, size_t size);
// Reports the output's write error (status 1). A closed pipe on standard output ends the run
// by SIGPIPE, as it would have on this thread (the library's workers block it), unless SIGPIPE
// was ignored when the run started.
void FailWrite(const Output& out);
// Completes the output: for a file, the input's permission bits and times, then the commit
// (fsync, rename); synced: the data is flushed to disk here too, whatever the safe writer's
// settings, since the input goes next. For standard output, a flush. False after a message;
// the file is then gone.
bool FinishOutput(Output* out, const Input& in, bool synced = false);
// Removes what a file output wrote (whatever stood under its name stays). Standard output's
// bytes stay written.
void AbandonOutput(Output* out);
