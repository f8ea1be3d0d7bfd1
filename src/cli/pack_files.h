// The files named on the packing command line, each from its opening to its last message, in
// three steps so that packing on many threads can open and read later files while earlier ones
// are still coded, and still print and write everything in command-line order. Relies on the
// archive container, the input checks and the packing pipeline of lib/parallel.h.
#pragma once
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "cli/output_file.h"
#include "lib/context.h"
#include "lib/parallel.h"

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
// Its turn: a refused file's message and entry (false), or the stored entry and the start of its
// line (true: its stream follows).
bool StartPacking(FILE* archive, PackedFile& file);
// After its stream (or its refusal): the time, the checks and their messages; closes it. Returns
// 0 when stored in full, 1 otherwise.
int FinishPacking(PackedFile& file);

// Packs the files names[0..count-1] through the pipeline into the encoder's coder, stopping
// after the first file whose end finds a write error on archive. Returns the files' results
// or-ed; a broken invariant ends the run as it always has.
int PackOnWorkers(PackPipeline& pipeline, EncoderContext& encoder, const OutputFile& archive,
                  char** names, int count);
