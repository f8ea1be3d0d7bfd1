// The range coder's per-decision step, inline for the number coder's hot loops. The hot loops
// keep low, range and code in an RcState of their own (registers, since its address never
// escapes), load it from the process-wide coder state of rangecoder.h once and store it back
// when they are done. The rare normalisation work and the byte movement stay out of line in
// rangecoder.cpp.
#pragma once
#include <cstdint>

#include "coder/rangecoder.h"

// A working copy of the coder's interval: low, range and (unpacking) code of rc.
struct RcState {
  uint32_t low;
  uint32_t range;
  uint32_t code;
};

static inline RcState RcLoad() { return RcState{rc.low, rc.range, rc.code}; }
static inline void RcStore(const RcState& s) {
  rc.low = s.low;
  rc.range = s.range;
  rc.code = s.code;
}

// Cuts, shifts bytes out (packing) or in (unpacking) and restores range >= 0x4000. Called only
// when the top bytes of low and low + range agree or range <= 0x4000. Takes and returns the
// state by value so that it travels in registers; bytes move through rc.stream.
RcState RcNormaliseOut(RcState s);
RcState RcNormaliseIn(RcState s);

// Normalisation of the global state rc in its own direction (for RcCode).
void RcNormalise();

// The interval update of one decision: most decisions end after the first test, with no byte
// moved. kUnpacking picks the byte movement.
template <bool kUnpacking>
[[gnu::always_inline]]
static inline void RcStep(RcState& s, uint32_t cum, uint32_t freq) {
  s.low += s.range * cum;
  s.range *= freq;
  const uint32_t high = s.low + s.range;
  if (__builtin_expect((s.low ^ high) >= 0x1000000u && s.range > 0x4000u, 1)) return;
  s = kUnpacking ? RcNormaliseIn(s) : RcNormaliseOut(s);
}

// Unpacking: the offset of the encoder's value inside the current interval.
static inline uint32_t RcOffset(const RcState& s) { return s.code - s.low; }
