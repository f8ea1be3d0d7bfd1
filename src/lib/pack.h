// SPDX-License-Identifier: MIT
// The pack driver: every packing call of the library (pushed buffers, the archive writer's data,
// the one-shot call, and files pulled through a quen_source) runs as a sequence of stored files
// through one run, on the caller's thread alone or with the workers of a PackPipeline
// (parallel.h). A run takes its input through a ReadBlockFn that may give any number of bytes a
// call: the driver reads on until a block is full, so blocks never depend on how the input was
// cut. A run whose input or output room runs out pauses and goes on at the next call. Relies on
// the contexts of context.h.
#pragma once
#include <cstdint>

#include "lib/context.h"

struct PackPipeline;

// What a ReadBlockFn returns when no byte is at hand now (pushed input): the block stays open.
constexpr int32_t kReadPause = -1;
// Reads the next bytes of the current file into into[0..max-1] (max >= 1): the count, 0 at the
// end of the file, or kReadPause. Sets *last when nothing is to be read after these bytes (a
// read error).
using ReadBlockFn = int32_t (*)(void* opaque, uint8_t* into, int32_t max, bool* last);

// The files of a run, all called on the caller's thread.
struct PackSource {
  ReadBlockFn read;                       // the next bytes of the file made current by next
  // Makes the next file current; false when none is left. *atItsTurn (false on entry): the file
  // may not be opened or read ahead (a pipe), so its begin comes before its first read.
  bool (*next)(void* opaque, bool* atItsTurn);
  // The stream's turn in the serial stage, before any of its bytes: true when it is coded (its
  // blocks, then its end), false when it is not (then it must have read no block).
  bool (*begin)(void* opaque, int64_t stream);
  // After the stream's last byte is drained (or its turn, when not coded); false stops the run.
  bool (*end)(void* opaque, int64_t stream);
  void* opaque;
  // Null, or true while coded bytes already drained wait for room: no block is coded then.
  bool (*blocked)(void* opaque) = nullptr;
};

// A run on the caller's thread alone, between calls.
struct SerialRun {
  bool running = false;  // a run is open
  bool open = false;     // a stream is current and begun
  bool coded = false;    // its begin said it is coded
  bool endDue = false;   // its blocks are all coded: its end comes next
  int64_t stream = 0;
  int32_t filled = 0;    // bytes of the block being read, in the context's text
};

// Runs (or goes on with) the files of source into context's coder, whose drain takes the coded
// bytes, with pipeline's workers when pipeline is not null (serial otherwise; the bytes are the
// same). kBlockOk once every file's end said go on and next had no file left; kBlockStopped
// (an end said stop), kBlockInternalError (context.failure says which invariant broke); or
// kBlockPaused / kBlockNeedOutput, with the run left open for the next call.
BlockResult RunPack(EncoderContext& context, PackPipeline* pipeline, SerialRun& serial,
                     const PackSource& source);
// Drops an open run (its blocks on the workers, the block being read, what was coded).
void AbandonPack(PackPipeline* pipeline, SerialRun& serial);
