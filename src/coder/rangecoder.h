// The carry-less range coder: one process-wide state used in both directions.
// Bytes move through the buffered standard streams, one call per byte.
#pragma once
#include <cstdint>
#include <cstdio>

struct RangeCoder {
  uint32_t low;        // lower end of the interval; packing: its top byte is the next byte out
  uint32_t range;      // width of the interval
  uint32_t code;       // unpacking: the stream's 32 bits aligned with low
  FILE* stream;        // the archive
  uint8_t direction;   // 2: unpacking (reads); anything else: packing (writes)
  bool primed;         // unpacking: RcPrime has run for the current stored file (cleared by RcReset)
  bool pastEnd;        // unpacking: a byte was wanted after the end of the archive (it read as 0)
};

extern RangeCoder rc;

void RcAttach(uint8_t direction, FILE* stream);  // once per run
void RcReset();                                  // before every stored file; clears primed
void RcPrime();                                  // unpacking: loads four bytes into code
void RcFlush();                                  // packing: writes the four bytes of low
void RcPutByte();                                // writes low >> 24
void RcGetByte();                                // code = code << 8 | next byte (0 past the end)
void RcCode(uint32_t cum, uint32_t freq);        // codes [cum, cum + freq) of the pre-divided range
