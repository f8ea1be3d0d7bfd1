// SPDX-License-Identifier: MIT
// A block's range-coder calls recorded instead of coded, and their replay through a RangeCoder.
// The models of a block can then run on any thread while the coder, whose state runs across the
// blocks of a stored file, codes the records in block order. The recorder has the interface of
// the packing side of an RcState (rangecoder_inline.h): decisions, the division of the range by
// a total and a step on the divided range. Relies on the range coder.
#pragma once
#include <cstddef>
#include <cstdint>

#include "coder/rangecoder_inline.h"

// Records are 16-bit entries. A binary decision is one entry below 0x8000: its probability p
// (0..4095) in bits 0..11 and the decision in bit 12. A step on a divided range is three: the
// total (below 0x8000) with bit 15 set, then cum, then freq (each below 0x10000).
constexpr uint16_t kRecordStep = 0x8000;
// Entries one number can take at most: 28 prefix decisions and 29 low bits, or one decision and
// a step. A recorder takes a number only with this many entries free.
constexpr size_t kRecordsPerNumber = 64;

// The entries go first to a buffer of their own, then (once it is full) to a middle part if
// there is one (memory of the block that is free by then), then into the position array behind
// the distances still to be coded: the distance coder moves the end of that second part forward
// as it reads (RcFreeBelow), so that the records of most blocks take no memory beyond the
// block's own.
struct RcRecorder {
  uint16_t* out;       // the next free entry
  uint16_t* end;       // one past the last entry
  bool overflow;       // a number did not fit; the records are incomplete from there on
  uint16_t* second = nullptr;     // where the second part begins; null: there is none
  uint16_t* secondEnd = nullptr;  // one past its last free entry
  uint16_t* firstEnd = nullptr;   // once the second part is in use, the end of the one before
  uint16_t* middle = nullptr;     // where the middle part begins; null: there is none
  uint16_t* middleEnd = nullptr;  // one past its last entry
  uint16_t* ownEnd = nullptr;     // once the middle part is in use, the end of the first
};

template <bool kUnpacking>
[[gnu::always_inline]]
static inline bool RcDecide(RcRecorder& s, uint32_t p, bool upper) {
  static_assert(!kUnpacking, "a recorder only packs");
  *s.out++ = static_cast<uint16_t>(p | static_cast<uint32_t>(upper) << 12);
  return upper;
}

[[gnu::always_inline]]
static inline void RcDivide(RcRecorder& s, uint32_t total) {
  *s.out++ = static_cast<uint16_t>(kRecordStep | total);
}

template <bool kUnpacking>
[[gnu::always_inline]]
static inline void RcStep(RcRecorder& s, uint32_t cum, uint32_t freq) {
  static_assert(!kUnpacking, "a recorder only packs");
  s.out[0] = static_cast<uint16_t>(cum);
  s.out[1] = static_cast<uint16_t>(freq);
  s.out += 2;
}

// Moves to the second part when the first is full (out of line: once a block at most).
[[gnu::cold, gnu::noinline]] bool RcRecorderSpill(RcRecorder& s);

// Whether a number fits; on the first that does not, overflow is set and nothing more is taken.
[[gnu::always_inline]]
static inline bool RcRoomForNumber(RcRecorder& s) {
  if (__builtin_expect(!s.overflow && static_cast<size_t>(s.end - s.out) >= kRecordsPerNumber, 1)) {
    return true;
  }
  return RcRecorderSpill(s);
}

// The position array below entry positions[k] is free for records.
[[gnu::always_inline]]
static inline void RcFreeBelow(RcRecorder& s, int32_t* positions, int32_t k) {
  uint16_t* free = reinterpret_cast<uint16_t*>(positions + k);
  if (s.firstEnd != nullptr) {
    s.end = free;
  } else {
    s.secondEnd = free;
  }
}
[[gnu::always_inline]]
static inline bool RcOverflowed(const RcRecorder& s) { return s.overflow; }

// The working copy of a real coder always has room.
[[gnu::always_inline]]
static inline bool RcRoomForNumber(RcState&) { return true; }
[[gnu::always_inline]]
static inline void RcDivide(RcState& s, uint32_t total) { s.range /= total; }
[[gnu::always_inline]]
static inline void RcFreeBelow(RcState&, int32_t*, int32_t) {}
[[gnu::always_inline]]
static inline bool RcOverflowed(const RcState&) { return false; }

// Codes records[0..count-1] (complete records of an RcRecorder) through rc, packing: the same
// bytes as the calls they record.
void RcReplay(RangeCoder& rc, const uint16_t* records, size_t count);
