// SPDX-License-Identifier: MIT
// The carry-less range coder: interval update, normalisation with cuts at 2^24 boundaries, and
// the byte movement through the caller's buffers. Relies on status.h to report the end of the
// archive inside a coded stream.
#include "coder/rangecoder.h"

#include "coder/rangecoder_inline.h"
#include "common/status.h"

uint32_t RcInputEnd(RangeCoder& rc, uint32_t code) {
  if (!rc.pastEnd && !rc.needInput && rc.refill != nullptr && rc.refill(rc.refillOpaque, rc) &&
      rc.in != rc.inEnd) {
    return (code << 8) | *rc.in++;
  }
  // SAFETY: past the end of the input nothing more is read; zeros come in and the caller
  // finds the status raised, or (input not yet at hand) needInput set.
  if (!rc.inputEnds) {
    rc.needInput = true;
  } else if (!rc.pastEnd) {
    rc.pastEnd = true;
    RaiseStatus(rc.status, kStatusTruncated);
  }
  return code << 8;
}

void RcOutputFull(RangeCoder& rc) { RcDrain(rc); }

namespace {

// Keeps the larger part of an interval [low, high) that straddles the boundary
// B = high & 0xFF000000, the upper part on a tie. The lower part loses its last unit (high = B - 1).
inline void Cut(uint32_t& low, uint32_t& high) {
  const uint32_t b = high & 0xFF000000u;
  if (high - b < b - low) {
    high = b - 1;
  } else {
    low = b;
  }
}

// The normalisation loop for both directions: cut while the top bytes differ and range is at
// most 0x4000, then move the agreeing top bytes out until they differ. The byte shifted into
// high is 0.
template <bool kUnpacking>
inline RcState Normalise(RcState s) {
  uint32_t low = s.low;
  uint32_t high = s.low + s.range;
  uint32_t range = s.range;
  for (;;) {
    if ((low ^ high) >= 0x1000000u) {
      if (range > 0x4000u) break;
      Cut(low, high);
    }
    do {
      if (kUnpacking) {
        s.code = RcShiftIn(s, s.code);
      } else {
        RcShiftOut(s, low);
      }
      low <<= 8;
      high <<= 8;
    } while ((low ^ high) < 0x1000000u);
    range = high - low;
    // The top bytes differ now; below 0x4000 the next round cuts again.
    if (range >= 0x4000u) break;
  }
  s.low = low;
  s.range = range;
  return s;
}

}  // namespace

void RcAttachOutput(RangeCoder& rc, uint8_t* buffer, size_t capacity, RcDrainFn drain,
                    void* opaque) {
  rc.direction = 1;
  rc.outBegin = buffer;
  rc.out = buffer;
  rc.outEnd = buffer + capacity;
  rc.drain = drain;
  rc.drainOpaque = opaque;
}

void RcAttachInput(RangeCoder& rc, const uint8_t* in, size_t count, bool inputEnds,
                   RcRefillFn refill, void* opaque) {
  rc.direction = 2;
  rc.in = in;
  rc.inEnd = in + count;
  rc.inputEnds = inputEnds;
  rc.refill = refill;
  rc.refillOpaque = opaque;
  rc.pastEnd = false;
  rc.needInput = false;
  rc.status = kStatusOk;
}

void RcReset(RangeCoder& rc) {
  rc.low = 0;
  rc.range = 0xFFFFFFFFu;
  rc.code = 0;
  rc.primed = false;
}

void RcPrime(RangeCoder& rc) {
  for (int i = 0; i < 4; ++i) RcGetByte(rc);
  rc.primed = true;
}

void RcFlush(RangeCoder& rc) {
  for (int i = 0; i < 4; ++i) {
    RcPutByte(rc);
    rc.low <<= 8;
  }
}

void RcDrain(RangeCoder& rc) {
  if (rc.out != rc.outBegin) rc.drain(rc.drainOpaque, rc.outBegin, static_cast<size_t>(rc.out - rc.outBegin));
  rc.out = rc.outBegin;
}

void RcCode(RangeCoder& rc, uint32_t cum, uint32_t freq) {
  RcState s = RcLoad(rc);
  if (rc.direction == 2) {
    RcStep<true>(s, cum, freq);
  } else {
    RcStep<false>(s, cum, freq);
  }
  RcStore(s);
}

void RcPutByte(RangeCoder& rc) { RcShiftOut(RcLoad(rc), rc.low); }

void RcGetByte(RangeCoder& rc) { rc.code = RcShiftIn(RcLoad(rc), rc.code); }

RcInterval RcNormaliseOut(RcInterval s, RangeCoder& rc) {
  const RcState out = Normalise<false>(RcState{s.low, s.range, s.code, &rc});
  return RcInterval{out.low, out.range, out.code};
}

RcInterval RcNormaliseIn(RcInterval s, RangeCoder& rc) {
  const RcState out = Normalise<true>(RcState{s.low, s.range, s.code, &rc});
  return RcInterval{out.low, out.range, out.code};
}
