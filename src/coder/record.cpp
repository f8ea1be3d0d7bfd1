// The replay of recorded coder calls: the serial stage of packing on many threads, which does
// nothing but the arithmetic. Relies on the range coder's inline step.
#include "coder/record.h"

void RcReplay(RangeCoder& rc, const uint16_t* records, size_t count) {
  RcState s = RcLoad(rc);
  const uint16_t* end = records + count;
  for (const uint16_t* r = records; r < end;) {
    const uint32_t e = r[0];
    if (e & kRecordStep) {
      RcDivide(s, e & ~uint32_t{kRecordStep});
      RcStep<false>(s, r[1], r[2]);
      r += 3;
    } else {
      RcDecide<false>(s, e & 0xFFFu, (e >> 12) != 0);
      r += 1;
    }
  }
  RcStore(s);
}

bool RcRecorderSpill(RcRecorder& s) {
  if (s.overflow) return false;
  if (s.firstEnd == nullptr && s.second != nullptr) {
    s.firstEnd = s.out;
    s.out = s.second;
    s.end = s.secondEnd;
    if (static_cast<size_t>(s.end - s.out) >= kRecordsPerNumber) return true;
  }
  if (s.flush != nullptr && s.flush(s.flushOpaque, s) &&
      static_cast<size_t>(s.end - s.out) >= kRecordsPerNumber) {
    return true;
  }
  s.overflow = true;
  return false;
}
