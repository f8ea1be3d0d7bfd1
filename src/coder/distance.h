// The distance coder: both sides. Relies on the number coding of models.h.
#pragma once
#include <cstdint>
#include "coder/models.h"

// Encoding side. positions: the position array (n + 1 entries); entries up to the current
// position are free and become the store of distances.
void DcStartBlock(ModelSet& m, int32_t* positions, int32_t n);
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
void DcFinishBlock(ModelSet& m);

// Decoding side: rebuilds the transformed block at text[0..n-1]. capacity is the archive's block
// size (text holds at least that many bytes). Returns n, 0 for the block that ends a stored file,
// or -1 for a damaged block (decodeStatus says why); it never writes outside text[0..capacity-1].
int32_t DcDecodeBlock(ModelSet& m, uint8_t* text, int32_t capacity);
// Whether the decoder's queue moves sixteen entries at a time with AVX2 (set at start-up when
// the processor has it; either form decodes the same blocks).
extern bool dcWideQueue;
