// SPDX-License-Identifier: MIT
// The replay of recorded coder calls: the serial stage of packing on many threads, which does
// nothing but the arithmetic. Relies on the range coder's inline step.
#include "coder/record.h"

namespace {

// Totals below this are divided by a multiplication with their reciprocal; the coder's own
// totals (two tables each kept below 4096) always are.
constexpr uint32_t kReciprocals = 8192;

// ceil(2^64 / d) for 2 <= d < kReciprocals (entries 0 and 1 unused): for x < 2^32 the high half
// of x times it is x / d exactly, since the error it adds, below x / 2^64 < 2^-32, stays under
// the 1 / d that the fraction of x / d keeps from the next integer.
// Computed by the compiler, so that the table is read-only data.
struct Reciprocals {
  uint64_t of[kReciprocals] = {};
  constexpr Reciprocals() {
    for (uint32_t d = 2; d < kReciprocals; ++d) of[d] = ~uint64_t{0} / d + 1;
  }
};
constexpr Reciprocals kTable;

// The high 64 bits of x times r. Compilers of 32-bit targets have no 128-bit integer, and the
// portable build does without it: there the product is put together from two 32 x 32-bit
// products, whose sum cannot overflow (x r_hi is at most (2^32 - 1)^2, the carry below 2^32).
[[gnu::always_inline]] inline uint64_t HighWord(uint32_t x, uint64_t r) {
#if defined(__SIZEOF_INT128__) && !defined(QUEN_PORTABLE)
  return static_cast<uint64_t>((static_cast<unsigned __int128>(x) * r) >> 64);
#else
  const uint64_t low = uint64_t{x} * static_cast<uint32_t>(r);
  const uint64_t high = uint64_t{x} * static_cast<uint32_t>(r >> 32);
  return (high + (low >> 32)) >> 32;
#endif
}

// range / total; the table's load depends on the record only, so that it is off the chain of
// range from step to step, where a division would take the longest.
[[gnu::always_inline]] inline uint32_t Divide(const Reciprocals& table, uint32_t range,
                                              uint32_t total) {
  if (__builtin_expect(total >= 2 && total < kReciprocals, 1)) {
    return static_cast<uint32_t>(HighWord(range, table.of[total]));
  }
  return range / total;
}

}  // namespace

void RcReplay(RangeCoder& rc, const uint16_t* records, size_t count) {
  RcState s = RcLoad(rc);
  const uint16_t* end = records + count;
  for (const uint16_t* r = records; r < end;) {
    const uint32_t e = r[0];
    if (e & kRecordStep) {
      s.range = Divide(kTable, s.range, e & ~uint32_t{kRecordStep});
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
  if (s.firstEnd == nullptr && s.ownEnd == nullptr && s.middle != nullptr) {
    s.ownEnd = s.out;
    s.out = s.middle;
    s.end = s.middleEnd;
    if (static_cast<size_t>(s.end - s.out) >= kRecordsPerNumber) return true;
  }
  if (s.firstEnd == nullptr && s.second != nullptr) {
    s.firstEnd = s.out;
    s.out = s.second;
    s.end = s.secondEnd;
    if (static_cast<size_t>(s.end - s.out) >= kRecordsPerNumber) return true;
  }
  s.overflow = true;
  return false;
}
