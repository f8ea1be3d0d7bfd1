// The range coder's per-decision step, inline for the number coder's hot loops. Relies on the
// coder state of rangecoder.h; the rare normalisation work stays out of line in rangecoder.cpp.
#pragma once
#include <cstdint>

#include "coder/rangecoder.h"

// Cuts, shifts bytes in or out and restores range >= 0x4000. Called only when the top bytes of
// low and high agree or range <= 0x4000.
void RcNormalise();

// The body of RcCode: most decisions end after the first test, with no byte moved.
static inline void RcCodeStep(uint32_t cum, uint32_t freq) {
  rc.low += rc.range * cum;
  rc.range *= freq;
  const uint32_t high = rc.low + rc.range;
  if ((rc.low ^ high) >= 0x1000000u && rc.range > 0x4000u) return;
  rc.high = high;  // only normalisation works with high
  RcNormalise();
}

// Unpacking: the offset of the encoder's value inside the current interval.
static inline uint32_t RcOffset() { return rc.code - rc.low; }
