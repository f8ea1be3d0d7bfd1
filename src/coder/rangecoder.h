// SPDX-License-Identifier: MIT
// The carry-less range coder's state: the interval, and the bytes moving through buffers that
// the caller drains (packing) or fills (unpacking). One RangeCoder runs across all blocks of a
// stored file; it is apart from the per-block models so that a caller can keep it alone on one
// thread. A copy of the struct taken at a block's start restores that point (unpacking: with
// in pointing at the same unread bytes).
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/status.h"

struct RangeCoder;

// Packing: takes the coded bytes [bytes, bytes + count) when the output buffer is full or
// drained (RcDrain). The caller owns where they go.
using RcDrainFn = void (*)(void* opaque, const uint8_t* bytes, size_t count);
// Unpacking: called when the coder wants a byte at inEnd. Points in/inEnd at more bytes and
// returns true, or returns false (then it may set inputEnds).
using RcRefillFn = bool (*)(void* opaque, RangeCoder& rc);

struct RangeCoder {
  uint32_t low;        // lower end of the interval; packing: its top byte is the next byte out
  uint32_t range;      // width of the interval
  uint32_t code;       // unpacking: the stream's 32 bits aligned with low
  uint8_t direction;   // 2: unpacking (reads); anything else: packing (writes)
  bool primed;         // unpacking: RcPrime has run for the current stored file (cleared by RcReset)
  bool pastEnd;        // unpacking: a byte was wanted after the declared end (it read as 0)
  bool inputEnds;      // unpacking: no byte follows inEnd (the end of the archive)
  bool needInput;      // unpacking: a byte was wanted at inEnd before the end was declared
  Status status;       // unpacking: the first damage found since it was cleared
  // Packing: the output buffer [outBegin, outEnd); out is the next free byte.
  uint8_t* outBegin;
  uint8_t* out;
  uint8_t* outEnd;
  RcDrainFn drain;
  void* drainOpaque;
  // Unpacking: the unread input [in, inEnd).
  const uint8_t* in;
  const uint8_t* inEnd;
  RcRefillFn refill;   // may be null: then the bytes at hand are all there is for now
  void* refillOpaque;
};

// Sets up rc for packing into buffer[0..capacity-1] (capacity >= 1), drained through drain.
void RcAttachOutput(RangeCoder& rc, uint8_t* buffer, size_t capacity, RcDrainFn drain, void* opaque);
// Sets up rc for unpacking from [in, in + count); more through refill (may be null). inputEnds
// says whether the archive ends after these bytes. Clears the end flags and the status.
void RcAttachInput(RangeCoder& rc, const uint8_t* in, size_t count, bool inputEnds,
                   RcRefillFn refill, void* opaque);
void RcReset(RangeCoder& rc);   // before every stored file; clears primed
void RcPrime(RangeCoder& rc);   // unpacking: loads four bytes into code
void RcFlush(RangeCoder& rc);   // packing: writes the four bytes of low
void RcDrain(RangeCoder& rc);   // packing: hands every buffered byte to drain
void RcPutByte(RangeCoder& rc); // writes low >> 24
void RcGetByte(RangeCoder& rc); // code = code << 8 | next byte (0 past the end)
void RcCode(RangeCoder& rc, uint32_t cum, uint32_t freq);  // codes [cum, cum + freq) of the pre-divided range
