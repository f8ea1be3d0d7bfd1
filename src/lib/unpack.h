// SPDX-License-Identifier: MIT
// The unpack driver: every unpacking call of the library (pushed buffers, the archive reader's
// data and skips, the one-shot call, and the pulled reader's data) decodes a stored file's
// stream through one loop, with the walks on the caller's thread or on the walkers of an
// UnpackPipeline (parallel.h). Decoding stays on the caller's thread, and so do the marks and
// every call that hands bytes on, in block order: the results, the bytes and the marks are the
// same whatever the walkers. The first event in stream order ends the stream: a stop asked by
// the output before a damaged block is a stop, a damaged block before a stop is damage. Relies
// on the contexts of context.h.
#pragma once
#include <cstddef>
#include <cstdint>

#include "lib/context.h"

struct UnpackPipeline;

// Where a stream's blocks come from and its bytes go.
struct UnpackIo {
  // Decodes and checks the next block into block (DecodeChecked): n >= 1 with *primary, 0 for
  // the block that ends the stream, or a BlockResult; kBlockNeedInput leaves the coder at the
  // block's start, to decode it again once more input is at hand.
  int32_t (*decode)(void* opaque, BlockDecoder& block, int32_t* primary);
  // Hands on bytes[0..count-1] (count >= 1); returns how many were taken, all of them but for
  // an output without room. Sets *stop to end the stream after them.
  size_t (*emit)(void* opaque, const uint8_t* bytes, size_t count, bool* stop);
  void* opaque;
  bool walk;  // false: blocks are checked, neither walked nor handed on (no walker then)
};

// A stream's state between calls.
struct UnpackRun {
  const uint8_t* block = nullptr;  // the bytes of the block being handed on
  size_t length = 0;
  size_t pos = 0;
  bool fromWalker = false;  // they are the oldest walk's: its set goes back once handed on
  bool finished = false;    // the block that ends the stream was decoded
  BlockResult ahead = kBlockOk;  // damage decoding found while blocks in front were on the walkers
  Status damage = kStatusOk;  // what the damage error found
};

// Starts a stream on context (its input set up by the caller's decode function).
void BeginUnpack(DecoderContext& context, UnpackPipeline* pipeline, UnpackRun& run);
// Decodes and hands on the stream's blocks until it ends or a call cannot go on: kBlockEnd
// (ended whole, every byte handed on), kBlockNeedInput, kBlockNeedOutput, kBlockStopped,
// kBlockDamaged (run.damage says what broke; every block in front was handed on),
// kBlockNoMemory, kBlockOverLimit or kBlockInternalError. After an error no walk is left
// running.
BlockResult RunUnpack(DecoderContext& context, UnpackPipeline* pipeline, UnpackRun& run,
              const UnpackIo& io);
// Drops a stream in progress: waits for its walks and gives their sets back; the blocks of
// overlapped entries still in flight are dropped, not written.
void AbandonUnpack(UnpackPipeline* pipeline, UnpackRun& run);

struct WrittenEntry;
// Blocks of up to this many bytes are walked on the caller's thread: a hand-over to a walker
// costs more than their walk.
constexpr int32_t kCallerWalkBytes = 16 << 10;
// An overlapped entry's stream (parallel.h's WrittenEntry): decodes its blocks, each handed over
// with entry to be walked, marked and written by the pipeline, and returns once its decoding ended,
// which it marks in entry: kBlockEnd (the block that ends the stream decoded), kBlockDamaged
// (run.damage says what broke), kBlockStopped (writing ended: a walk or a write of this or an
// earlier entry failed), kBlockNoMemory, kBlockOverLimit or kBlockInternalError. Its walks and
// writes may go on after it returns.
BlockResult RunWritten(DecoderContext& context, UnpackPipeline& pipeline, UnpackRun& run,
                       const UnpackIo& io, WrittenEntry& entry);

