// SPDX-License-Identifier: MIT
// Adaptive models and number coding, and the ModelSet that holds them with the distance coder's
// bookkeeping: the per-block modelling state of one stream (reset at every block). Relies on the
// range coder, whose state is passed apart.
#pragma once
#include <cstdint>

#include "coder/rangecoder.h"
#include "common/status.h"

// f[0] is the total, f[1..8] the counts of small symbols 1..8 (small symbol k stands for k - 1).
struct FreqTable {
  uint16_t f[9];
};

struct SymbolRecord {
  int32_t first;           // encoding: position of the value's first occurrence, -1 while absent
  uint8_t bitAvg;          // running average of the bit lengths coded in this context, 0..27
  FreqTable ownFreq;
  uint16_t ownPrefix[32];
};

struct NumberCoder {
  uint8_t rates[4];           // 6, 3, 12, 7
  uint16_t lowBits[28][32];   // row b - 3 serves bit length b; row 0 unused
};

// The decoder's pending queue in the form its rebuild uses (distance_decode.cpp): the values in
// queue order and, in step with them, the positions where they occur next, padded so that whole
// vectors read near the back stay inside the arrays.
struct PendingQueue {
  alignas(32) uint8_t value[256 + 32];
  alignas(32) int32_t pending[256 + 16];
};

struct ModelSet {
  SymbolRecord symbols[256];
  FreqTable sharedFreq[2][28];
  uint16_t sharedPrefix[2][28][32];
  int32_t last[256];          // encoding: latest position of a value; decoding: pending position
  int32_t* positions;         // the position array, reused as the store of distances
  int32_t listCount;          // values in the recency list (encoding) or pending queue (decoding)
  int32_t listIndex;          // index at which the current symbol stood in the recency list
  NumberCoder coder;
  uint8_t recent[256];        // recency list, most recent first (encoding); pending queue (decoding)
  uint8_t band[256];          // band (index / 16) of each value in the recency list
  int32_t prevSymbol;         // symbol at the previous position, -1 at block start
  int32_t pos;                // position of the latest symbol, -1 at block start
  int32_t length;             // block length n
  uint8_t* symbolBuffer;      // the transformed block, symbol by symbol
  bool wideQueue;             // decoding: the queue moves sixteen entries at a time (AVX2)
  const InternalCheck* failure;  // the first broken invariant, null while none
  PendingQueue queue;         // decoding
};

void ResetModels(ModelSet& m);
// Codes n (0 <= n < 2^30; else m.failure is set and nothing is coded) in context (symbol, flag).
void EncodeNumber(RangeCoder& rc, ModelSet& m, int32_t n, int32_t symbol, int32_t flag);
// Decodes the number coded in this context. On damaged input it raises a Status in rc.status,
// returns 0 and never reads or writes outside the model tables.
int32_t DecodeNumber(RangeCoder& rc, ModelSet& m, int32_t symbol, int32_t flag);

// Inner operations, exposed for tests.
void UpdateFreq(FreqTable& table, int32_t k, int32_t shift);
void InitNumberCoder(NumberCoder& coder, uint8_t r0, uint8_t r1, uint8_t r2, uint8_t r3);
void InitProbs(uint16_t* first, int32_t rows);        // rows x 32 probabilities to 2048
void InitFreqTables(FreqTable* first, int32_t count);  // total 8, counts 1
