// SPDX-License-Identifier: MIT
// The distance coder: both sides. Relies on the number coding of models.h; the range coder's
// state is passed apart from the per-block ModelSet.
#pragma once
#include <cstdint>
#include "coder/models.h"
#include "coder/record.h"

// Encoding side. positions: the position array (n + 1 entries); entries up to the current
// position are free and become the store of distances.
void DcStartBlock(RangeCoder& rc, ModelSet& m, int32_t* positions, int32_t n);
// The same with the block's coder calls recorded (record.h) instead of coded.
void DcStartBlock(RcRecorder& rec, ModelSet& m, int32_t* positions, int32_t n);
// Appends x at the next position. Inline, as most symbols continue the run in front of them;
// a new run goes to DcStartRun.
void DcStartRun(ModelSet& m, uint8_t x, int32_t pos);
inline void DcEncodeSymbol(ModelSet& m, uint8_t x) {
  const int32_t pos = ++m.pos;
  m.symbolBuffer[pos] = x;
  m.positions[pos] = -1;
  if (x == m.prevSymbol) {
    ++m.last[x];
    return;
  }
  DcStartRun(m, x, pos);
}
// Codes the block's first positions and distances. A broken invariant sets m.failure.
void DcFinishBlock(RangeCoder& rc, ModelSet& m);
// The same recorded, the records spilling into the position array behind the distances still to
// be read (record.h). Returns n when every number was recorded. Otherwise the records stop before
// the first number that did not fit: -1 when it was a first position (nothing of the position
// array was taken; run again after ResetModels on the same block, through the RangeCoder form, it
// codes the same numbers), or the run end j whose distance it was: the records replayed and then
// DcResumeBlock(rc, m, j), with m as this call left it, code the same numbers.
int32_t DcFinishBlock(RcRecorder& rec, ModelSet& m);
// The distances of the run ends from j on, on the coder.
void DcResumeBlock(RangeCoder& rc, ModelSet& m, int32_t j);

// Decoding side: rebuilds the transformed block at text[0..n-1]. capacity is the archive's block
// size (text holds at least that many bytes). Returns n, 0 for the block that ends a stored file,
// or -1 for a damaged block (rc.status says why) or a broken invariant (m.failure says which);
// it never writes outside text[0..capacity-1]. m.wideQueue picks the queue form.
int32_t DcDecodeBlock(RangeCoder& rc, ModelSet& m, uint8_t* text, int32_t capacity);
// Whether this processor can run the queue that moves sixteen entries at a time (AVX2); either
// form decodes the same blocks.
bool DcWideQueueAvailable();
