// The carry-less range coder: interval update, normalisation with cuts at 2^24 boundaries, and
// the byte movement through the buffered standard streams. Relies on status.h to report the end
// of the archive inside a coded stream.
#include "coder/rangecoder.h"

#include "coder/rangecoder_inline.h"
#include "coder/status.h"

RangeCoder rc;

uint32_t RcPastEnd(uint32_t code) {
  // SAFETY: past the end of the archive nothing more is read; zeros come in and the caller
  // finds the status raised.
  if (!rc.pastEnd) {
    rc.pastEnd = true;
    RaiseStatus(kStatusTruncated);
  }
  return code << 8;
}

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
        s.code = RcShiftIn(s.code);
      } else {
        RcShiftOut(low);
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

void RcAttach(uint8_t direction, FILE* stream) {
  rc.direction = direction;
  rc.stream = stream;
  rc.pastEnd = false;
}

void RcReset() {
  rc.low = 0;
  rc.range = 0xFFFFFFFFu;
  rc.primed = false;
}

void RcPrime() {
  for (int i = 0; i < 4; ++i) RcGetByte();
  rc.primed = true;
}

void RcFlush() {
  for (int i = 0; i < 4; ++i) {
    RcPutByte();
    rc.low <<= 8;
  }
}

void RcCode(uint32_t cum, uint32_t freq) {
  RcState s = RcLoad();
  if (rc.direction == 2) {
    RcStep<true>(s, cum, freq);
  } else {
    RcStep<false>(s, cum, freq);
  }
  RcStore(s);
}


void RcPutByte() { RcShiftOut(rc.low); }

void RcGetByte() { rc.code = RcShiftIn(rc.code); }

RcState RcNormaliseOut(RcState s) { return Normalise<false>(s); }
RcState RcNormaliseIn(RcState s) { return Normalise<true>(s); }
