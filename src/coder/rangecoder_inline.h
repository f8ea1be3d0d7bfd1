// SPDX-License-Identifier: MIT
// The range coder's per-decision step, inline for the number coder's hot loops. The hot loops
// keep low, range and code in an RcState of their own (registers, since its address never
// escapes), load it from a RangeCoder of rangecoder.h once and store it back when they are
// done. Normalisation that only moves bytes is inline too; cuts, full buffers and the end of the
// input stay out of line in rangecoder.cpp.
#pragma once
#include <cstdint>

#include "coder/rangecoder.h"

// A working copy of the coder's interval: low, range and (unpacking) code of a RangeCoder, and
// the coder itself for its buffers and status.
struct RcState {
  uint32_t low;
  uint32_t range;
  uint32_t code;
  RangeCoder* io;
};

static inline RcState RcLoad(RangeCoder& rc) { return RcState{rc.low, rc.range, rc.code, &rc}; }
static inline void RcStore(const RcState& s) {
  RangeCoder& rc = *s.io;
  rc.low = s.low;
  rc.range = s.range;
  rc.code = s.code;
}

// The interval alone, for the out-of-line normalisation: twelve bytes travel to it and back in
// two registers each way, where a whole RcState (24 bytes with its pointer) would go through
// memory, and the hot loops that may call it would keep more of their state on the stack.
struct RcInterval {
  uint32_t low;
  uint32_t range;
  uint32_t code;
};

// The whole normalisation: cuts, shifts bytes out (packing) or in (unpacking) through the
// buffers of rc and restores range >= 0x4000.
RcInterval RcNormaliseOut(RcInterval s, RangeCoder& rc);
RcInterval RcNormaliseIn(RcInterval s, RangeCoder& rc);

// The input buffer is empty: refills it, or (at the declared end, or when no more input is at
// hand for now) records that and shifts in 0.
[[gnu::cold, gnu::noinline]] uint32_t RcInputEnd(RangeCoder& rc, uint32_t code);
// The output buffer is full: hands it to the drain.
[[gnu::cold, gnu::noinline]] void RcOutputFull(RangeCoder& rc);

// The next byte of the input into the bottom of code; 0 once the input has ended, after which
// nothing more is read.
static inline uint32_t RcShiftIn(const RcState& s, uint32_t code) {
  RangeCoder& rc = *s.io;
  const uint8_t* in = rc.in;
  if (__builtin_expect(in != rc.inEnd, 1)) {
    rc.in = in + 1;
    return (code << 8) | *in;
  }
  return RcInputEnd(rc, code);
}

// The top byte of low out to the output buffer.
static inline void RcShiftOut(const RcState& s, uint32_t low) {
  RangeCoder& rc = *s.io;
  if (__builtin_expect(rc.out == rc.outEnd, 0)) RcOutputFull(rc);
  *rc.out++ = static_cast<uint8_t>(low >> 24);
}

// Normalisation after a decision. Usually nothing is to be done; next most often the top bytes
// of low and low + range agree and move out (in), after which the range is wide enough again.
// Everything else (a cut) goes to the full loop.
template <bool kUnpacking>
[[gnu::always_inline]]
static inline void RcAfterStep(RcState& s) {
  uint32_t high = s.low + s.range;
  if (__builtin_expect((s.low ^ high) >= 0x1000000u, 1)) {
    if (__builtin_expect(s.range > 0x4000u, 1)) return;
  } else {
    uint32_t low = s.low;
    do {
      if (kUnpacking) {
        s.code = RcShiftIn(s, s.code);
      } else {
        RcShiftOut(s, low);
      }
      low <<= 8;
      high <<= 8;
    } while ((low ^ high) < 0x1000000u);
    s.low = low;
    s.range = high - low;
    if (__builtin_expect(s.range >= 0x4000u, 1)) return;
  }
  const RcInterval in{s.low, s.range, s.code};
  const RcInterval out = kUnpacking ? RcNormaliseIn(in, *s.io) : RcNormaliseOut(in, *s.io);
  s.low = out.low;
  s.range = out.range;
  s.code = out.code;
}

// The interval update of one decision on the pre-divided range. kUnpacking picks the byte
// movement.
template <bool kUnpacking>
[[gnu::always_inline]]
static inline void RcStep(RcState& s, uint32_t cum, uint32_t freq) {
  s.low += s.range * cum;
  s.range *= freq;
  RcAfterStep<kUnpacking>(s);
}

// A binary decision with probability p / 4096 for the lower part [0, p): the interval is the
// same as RcStep(0, p) for the lower part and RcStep(p, 4096 - p) for the upper part after range
// >>= 12, computed with one product. Unpacking reads the decision and returns it; packing codes
// upper and returns it.
template <bool kUnpacking>
[[gnu::always_inline]]
static inline bool RcDecide(RcState& s, uint32_t p, bool upper) {
  const uint32_t r = s.range >> 12;
  const uint32_t bound = r * p;
  const uint32_t upperLow = s.low + bound;
  const uint32_t upperRange = (r << 12) - bound;
  // Conditional moves rather than a branch: the low bits of a number are as good as random,
  // and a branch on them would be mispredicted half the time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(QUEN_PORTABLE)
  if (kUnpacking) {
    const uint32_t offset = s.code - s.low;
    uint32_t low = s.low, range = bound;
    uint8_t bit;
    asm("cmpl %[bound], %[offset]\n\t"
        "cmovael %[upperLow], %[low]\n\t"
        "cmovael %[upperRange], %[range]\n\t"
        "setae %[bit]"
        : [low] "+r"(low), [range] "+r"(range), [bit] "=r"(bit)
        : [offset] "r"(offset), [bound] "r"(bound), [upperLow] "r"(upperLow),
          [upperRange] "r"(upperRange)
        : "cc");
    s.low = low;
    s.range = range;
    upper = bit != 0;
  } else if (__builtin_constant_p(upper)) {
    s.low = upper ? upperLow : s.low;
    s.range = upper ? upperRange : bound;
  } else {
    uint32_t low = s.low, range = bound;
    asm("testb %[upper], %[upper]\n\t"
        "cmovnel %[upperLow], %[low]\n\t"
        "cmovnel %[upperRange], %[range]"
        : [low] "+r"(low), [range] "+r"(range)
        : [upper] "r"(upper), [upperLow] "r"(upperLow), [upperRange] "r"(upperRange)
        : "cc");
    s.low = low;
    s.range = range;
  }
#else
  if (kUnpacking) upper = s.code - s.low >= bound;
  const uint32_t mask = 0u - static_cast<uint32_t>(upper);
  s.low = (s.low & ~mask) | (upperLow & mask);
  s.range = (bound & ~mask) | (upperRange & mask);
#endif
  RcAfterStep<kUnpacking>(s);
  return upper;
}

// Unpacking: the offset of the encoder's value inside the current interval.
static inline uint32_t RcOffset(const RcState& s) { return s.code - s.low; }
