// SPDX-License-Identifier: MIT
// The files named on the packing command line, each from its opening to its last message, in
// three steps so that packing on many threads can open and read later files while earlier ones
// are still coded, and still print and write everything in command-line order. Relies on the
// library's archive writer (quen.h), which writes the header, the entries and their streams,
// and on the input checks.
#pragma once
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "console.h"
#include "output_file.h"
#include "quen.h"

struct PackedFile {
  const char* name = nullptr;
  std::string shown;                // the name as messages print it
  FILE* in = nullptr;               // open while it is to be read
  struct stat before {};            // what CheckInput saw
  const char* refusal = nullptr;    // the message of a file not stored (%s: the shown name)
  bool readError = false;
  uint32_t start = 0;               // the clock when its line began
};

// Opens the file and checks it; prints and writes nothing.
void OpenForPacking(const OutputFile& archive, const char* name, PackedFile* file);
// Its turn: a refused file's message (false: the writer stores no stream for it), or the start
// of its line on the run's clock (true: its entry and stream follow).
bool StartPacking(const RunClock& clock, PackedFile& file);
// After its stream (or its refusal): the time, the checks and their messages; closes it. Returns
// kStatusOk when stored in full, kStatusPartial otherwise.
int FinishPacking(const RunClock& clock, PackedFile& file);

// Packs the files names[0..count-1] through writer (on the encoder's threads) into archive,
// stopping after the first file whose end finds a write error on it, their times on clock.
// Returns the files' results or-ed; a broken invariant ends the run as it always has.
int PackFiles(const RunClock& clock, quen_writer* writer, quen_encoder* encoder,
              const OutputFile& archive, char** names, int count);
