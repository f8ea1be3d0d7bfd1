// One stored file's coded stream through caller buffers of any size: the encoder fills blocks
// from the input and hands the coded bytes out as room allows; the decoder holds input until it
// has a whole coded block (or the input's end), decodes it and hands its bytes out. Relies on
// the contexts and the block pipeline of lib/context.h; results are the codes of quen.h.
#pragma once
#include <cstddef>
#include <cstdint>

#include "lib/context.h"
#include "quen.h"

// The most bytes a stream of inputSize bytes in blocks of blockSize (1..kMaxBlockSize) can
// take, or 0 when that is past 2^64 - 1. The derivation is at its definition.
uint64_t CodedBound(uint64_t inputSize, int32_t blockSize);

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
  int32_t filled = 0;                 // bytes of the current block in the context's text
  int error = QUEN_OK;                // sticky until reset
  PendingBytes pending;               // coded bytes the caller's output had no room for
  quen_out_buffer* out = nullptr;     // the caller's output, during a call
};

// Codes from in to out as quen_encode_stream does.
int EncodeStream(StreamEncoder& e, quen_out_buffer& out, quen_in_buffer& in, bool end);
void ResetEncoder(StreamEncoder& e);    // drops the stream in progress and an error
void ReleaseEncoder(StreamEncoder& e);  // frees its memory

struct StreamDecoder {
  DecoderContext* context = nullptr;
  int32_t blockSize = static_cast<int32_t>(QUEN_DEFAULT_BLOCK_SIZE);
  uint64_t memoryLimit = 0;
  Allocator allocator;
  bool started = false;
  bool finished = false;              // the stream's last block is decoded
  bool walk = true;                   // false: blocks are checked, their bytes dropped
  int error = QUEN_OK;
  PendingBytes held;                  // input taken from the caller, not yet decoded
  size_t nextAttempt = 0;             // decode again once this many bytes are held
  size_t blockBytes = 0;              // the most coded bytes a block of this stream took
  const uint8_t* block = nullptr;     // the decoded block's bytes not yet handed out
  size_t blockLength = 0;
  size_t blockPos = 0;
  RangeCoder atBlockStart;            // the coder before the block being gathered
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
