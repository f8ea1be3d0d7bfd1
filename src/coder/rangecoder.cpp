// The carry-less range coder: interval update, normalisation with cuts at 2^24 boundaries, and
// the byte movement through the buffered standard streams. Relies on status.h to report the end
// of the archive inside a coded stream.
#include "coder/rangecoder.h"

#include "coder/rangecoder_inline.h"
#include "coder/status.h"

RangeCoder rc;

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

void RcPutByte() { putc_unlocked(static_cast<int>(rc.low >> 24), rc.stream); }

void RcGetByte() {
  uint32_t byte = 0;
  // SAFETY: past the end of the archive nothing more is read; zeros come in and the caller
  // finds the status raised.
  if (!rc.pastEnd) {
    int c = getc_unlocked(rc.stream);
    if (c == EOF) {
      rc.pastEnd = true;
      RaiseStatus(kStatusTruncated);
    } else {
      byte = static_cast<uint32_t>(c);
    }
  }
  rc.code = (rc.code << 8) | byte;
}

void RcCode(uint32_t cum, uint32_t freq) { RcCodeStep(cum, freq); }

// Keeps the larger part of an interval that straddles the boundary B = high & 0xFF000000,
// the upper part on a tie. The lower part loses its last unit (high = B - 1).
static inline void RcCut() {
  uint32_t b = rc.high & 0xFF000000u;
  if (rc.high - b < b - rc.low) {
    rc.high = b - 1;
  } else {
    rc.low = b;
  }
}

void RcNormalise() {
  const bool unpacking = rc.direction == 2;
  for (;;) {
    if ((rc.low ^ rc.high) >= 0x1000000u) {
      if (rc.range > 0x4000u) return;
      RcCut();
    }
    // The top bytes agree: move them out until they differ. The byte shifted into high is 0.
    do {
      if (unpacking) {
        RcGetByte();
      } else {
        RcPutByte();
      }
      rc.low <<= 8;
      rc.high <<= 8;
    } while ((rc.low ^ rc.high) < 0x1000000u);
    rc.range = rc.high - rc.low;
    if (rc.range >= 0x4000u) return;
    // The top bytes differ and range < 0x4000: the next round cuts again.
  }
}
