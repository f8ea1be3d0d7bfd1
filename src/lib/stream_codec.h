// SPDX-License-Identifier: MIT
// The state of an encoder and a decoder between streams and calls (parameters, the context and
// the workers made for them, the stream in progress), and the adapters of the caller's buffers
// onto the pack and unpack drivers (pack.h, unpack.h): the encoder's input is read into blocks
// and the coded bytes handed out as room allows; the decoder holds input until it has a whole
// coded block (or the input's end) and hands the decoded bytes out. The layers under a handle
// of quen.h are three: this state (kept across streams and block sizes), the context of
// context.h (the working memory for one block size, remade when the size changes), and its
// block state (what a worker owns one of). Relies on lib/context.h and the drivers; results are
// the codes of quen.h.
#pragma once
#include <cstddef>
#include <cstdint>

#include "lib/bound.h"
#include "lib/context.h"
#include "lib/pack.h"
#include "lib/parallel.h"
#include "lib/unpack.h"
#include "quen.h"

// Where a context's progress reports go: the caller's functions and their arguments (null:
// none), and what the byte reports count in the stream in progress.
struct ProgressSink {
  quen_progress_fn fn = nullptr;
  void* opaque = nullptr;
  quen_progress_bytes_fn bytesFn = nullptr;
  void* bytesOpaque = nullptr;
  bool encoding = false;
  uint64_t plain = 0;            // file bytes of the stream's blocks reported so far
  uint64_t coded = 0;            // coded bytes the context handed on in all its streams
  uint64_t codedBase = 0;        // coded at the stream's start
  // Unpacking: where the coder reads, coded bytes so far being inputBase + (coder's pointer -
  // inputAt), less codedBase. Set by the driver before it decodes.
  const RangeCoder* coder = nullptr;
  const uint8_t* inputAt = nullptr;
  const uint64_t* inputBase = nullptr;
  uint64_t inputBaseOffset = 0;
};
// Where the decoder's coder reads for the byte reports: [at, ...) holds the stream's coded bytes
// from offset base + *moving (moving may be null), the stream starting at offset start.
void SetCodedInput(ProgressSink& sink, const RangeCoder& coder, const uint8_t* at, uint64_t base,
                   const uint64_t* moving, uint64_t start);
// The context-level Progress that forwards to sink (which must outlive its use); none when
// sink has no function.
Progress ForwardProgress(const ProgressSink& sink);

// The code of quen.h for what a driver came to: QUEN_STREAM_END for kBlockOk (kBlockEnd), QUEN_OK
// for kBlockPaused (all input taken), the wants and the errors one for one (kBlockDamaged by
// damage: QUEN_ERROR_TRUNCATED or QUEN_ERROR_DAMAGED).
int QuenStatus(BlockResult result, Status damage);

// Bytes waiting to be handed to the caller: [data + pos, data + size).
struct PendingBytes {
  uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  size_t capacity = 0;
};

struct StreamEncoder {
  EncoderContext* context = nullptr;  // sized for blockSize when a stream starts
  int32_t blockSize = static_cast<int32_t>(QUEN_DEFAULT_BLOCK_SIZE);
  uint64_t memoryLimit = 0;           // 0: none
  Allocator allocator;
  bool started = false;               // a stream is in progress
  bool ended = false;                 // its last block is coded; what is pending ends it
  bool given = false;                 // the pack driver has made the stream current
  int error = QUEN_OK;                // sticky until reset
  PendingBytes pending;               // coded bytes the caller's output had no room for
  quen_out_buffer* out = nullptr;     // the caller's output, during a call
  quen_in_buffer* in = nullptr;       // the caller's input, during a call
  bool end = false;                   // the caller's input ends with in
  SerialRun run;                      // the pack driver's run without workers
  uint64_t threads = 0;               // worker threads for the packing calls; 0: none
  ProgressSink progress;              // its coded bytes counted where they are drained
  PackPipeline* pipeline = nullptr;   // made for pipelineBlockSize and threads, kept for reuse
  int32_t pipelineBlockSize = 0;
  uint64_t pipelineThreads = 0;
};

// Codes from in to out as quen_encode_stream does.
int EncodeStream(StreamEncoder& e, quen_out_buffer& out, quen_in_buffer& in, bool end);
void ResetEncoder(StreamEncoder& e);    // drops the stream in progress and an error
void ReleaseEncoder(StreamEncoder& e);  // frees its memory
// Makes the context (and, with threads, the workers) for the current block size now, within
// the memory limit: QUEN_OK, QUEN_ERROR_MEMORY_LIMIT or QUEN_ERROR_MEMORY. Workers that cannot
// be started leave the encoder coding on the caller's thread (pipeline null).
int PrepareEncoder(StreamEncoder& e);
// Bytes of an encoder and of a decoder for block size blockSize with threads workers.
size_t EncoderBytes(int32_t blockSize, uint64_t threads);
size_t DecoderBytes(int32_t blockSize, uint64_t threads);

struct StreamDecoder {
  DecoderContext* context = nullptr;
  int32_t blockSize = static_cast<int32_t>(QUEN_DEFAULT_BLOCK_SIZE);
  uint64_t memoryLimit = 0;
  Allocator allocator;
  bool started = false;
  bool walk = true;                   // false: blocks are checked, their bytes dropped
  int error = QUEN_OK;
  PendingBytes held;                  // input taken from the caller, not yet decoded
  size_t nextAttempt = 0;             // decode again once this many bytes are held
  size_t blockBytes = 0;              // the most coded bytes a block of this stream took
  uint64_t codedUsed = 0;             // coded bytes of the stream's blocks decoded so far
  UnpackRun run;                      // the unpack driver's stream
  quen_in_buffer* in = nullptr;       // the caller's buffers and end, during a call
  quen_out_buffer* out = nullptr;
  bool end = false;
  size_t heldElsewhere = 0;           // input buffered outside (a pulled reader's), in the limit
  RangeCoder atBlockStart;            // the coder before the block being gathered
  uint64_t threads = 0;               // 0: every walk on the caller's thread
  bool wideQueue = true;              // the sixteen-entry queue form where the processor has it
  Status damage = kStatusOk;          // what the last damage error found
  ProgressSink progress;
  UnpackPipeline* pipeline = nullptr;  // made on first use for pipelineBlockSize and threads
  int32_t pipelineBlockSize = 0;
  uint64_t pipelineThreads = 0;
};

// Input bytes the decoder holds but has not decoded.
inline size_t HeldBytes(const StreamDecoder& d) { return d.held.size - d.held.pos; }

// Sizes the decoder's context for blockSize, within its memory limit: QUEN_OK,
// QUEN_ERROR_MEMORY_LIMIT (nothing allocated) or QUEN_ERROR_MEMORY.
int PrepareDecoder(StreamDecoder& d, int32_t blockSize);
// Decodes from in to out as quen_decode_stream does.
int DecodeStream(StreamDecoder& d, quen_out_buffer& out, quen_in_buffer& in, bool end);
// The next input byte outside any stream: a held one first, then in's. False when none is at hand.
bool TakeByte(StreamDecoder& d, quen_in_buffer& in, uint8_t* byte);
void ResetDecoder(StreamDecoder& d);    // drops the stream, held input and an error
void ReleaseDecoder(StreamDecoder& d);
// Sets the context's progress and queue form from the decoder's parameters, before a stream.
void ApplyDecoderParams(StreamDecoder& d);
// The walker for the decoder's block size when it has threads, made on first use; null when
// it has none, or when memory or a thread is lacking (the walks then stay on the caller's thread).
UnpackPipeline* DecoderPipeline(StreamDecoder& d);
