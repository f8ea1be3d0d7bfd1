// SPDX-License-Identifier: MIT
// The number coder's hot path, inline so that the distance coder's block loops keep the coder's
// interval in registers (an RcState of rangecoder_inline.h) across all numbers of a block. The
// functions of models.h wrap these around a RangeCoder. Relies on status.h to report damaged
// input when decoding and broken invariants when encoding.
#pragma once
#include <cstdint>

#include "coder/models.h"
#include "coder/rangecoder_inline.h"
#include "coder/record.h"
#include "common/status.h"

namespace number_code {

constexpr uint32_t kProbOne = 4096;   // probabilities are in units of 1/4096
constexpr int32_t kMaxBits = 30;      // the lowBits rows serve bit lengths up to 30
constexpr int32_t kMaxBitAvg = 27;    // the shared tables have 28 rows

// Without a branch: n | 1 has the bit length of n for every n but 0.
static inline uint8_t BitLength(uint32_t n) {
  return static_cast<uint8_t>(32 - __builtin_clz(n | 1u) - (n == 0 ? 1 : 0));
}

// The four tables of one number, the rates of its prefix and frequency tables in registers.
struct Tables {
  FreqTable& shared;
  FreqTable& own;
  uint16_t* sharedPrefix;  // 32 entries
  uint16_t* ownPrefix;     // 32 entries
  uint32_t rate0, rate1, rate2, rate3;
};

// The rates of the format; ResetModels always sets these.
constexpr uint8_t kRates[4] = {6, 3, 12, 7};

static inline bool StandardRates(const NumberCoder& coder) {
  return coder.rates[0] == kRates[0] && coder.rates[1] == kRates[1] &&
         coder.rates[2] == kRates[2] && coder.rates[3] == kRates[3];
}

// kStandard: the rates are known to be those of kRates (checked by the caller), so the
// adaptation shifts become constants.
template <bool kStandard>
static inline Tables Select(ModelSet& m, SymbolRecord& r, int32_t flag) {
  const uint8_t a = r.bitAvg;
  const uint8_t* rates = kStandard ? kRates : m.coder.rates;
  return Tables{m.sharedFreq[flag][a], r.ownFreq, m.sharedPrefix[flag][a], r.ownPrefix,
                rates[0], rates[1], rates[2], rates[3]};
}

// Halves the counts of a table whose total reached 4096 (rare, out of line).
[[gnu::cold, gnu::noinline]] void HalveFreq(FreqTable& table);
// Raises status in rc and returns 0 (damaged input, out of line). It takes the coder, not the
// working copy of its state, and leaves the decoded number to the caller: a working copy or a
// number whose address went to a call could no longer live in registers.
[[gnu::cold, gnu::noinline]] uint8_t Damaged(RangeCoder& rc, Status status);

[[gnu::always_inline]]
static inline void Update(FreqTable& table, int32_t k, uint32_t shift) {
  const uint32_t inc = (static_cast<uint32_t>(table.f[0]) >> shift) + 3;
  table.f[k] = static_cast<uint16_t>(table.f[k] + inc);
  const uint32_t total = table.f[0] + inc;
  table.f[0] = static_cast<uint16_t>(total);
  if (__builtin_expect(total >= kProbOne, 0)) HalveFreq(table);
}

// Adapts a prefix pair after a decision: towards more (down) or towards stop (up).
[[gnu::always_inline]]
static inline void AdaptPrefix(const Tables& t, uint16_t& s, uint16_t& o, bool more) {
  const uint32_t sv = s, ov = o;
  const uint32_t sDown = sv - (sv >> t.rate0), sUp = sv + ((kProbOne - sv) >> t.rate0);
  const uint32_t oDown = ov - (ov >> t.rate1), oUp = ov + ((kProbOne - ov) >> t.rate1);
  s = static_cast<uint16_t>(more ? sDown : sUp);
  o = static_cast<uint16_t>(more ? oDown : oUp);
}

// One low bit with its own probability q of 0, adapting with shift 8; branch-free, the bits of
// a number are as good as random. Returns the bit (decoding reads it from the offset). State: an
// RcState, or (packing) an RcRecorder of record.h.
template <bool kUnpacking, class State>
[[gnu::always_inline]]
static inline uint32_t CodeBit(State& st, uint16_t& q, uint32_t bit) {
  const uint32_t p = q;
  bit = RcDecide<kUnpacking>(st, p, bit != 0) ? 1u : 0u;
  const uint32_t mask = 0u - bit;
  const uint32_t down = p - (p >> 8);
  const uint32_t up = p + ((kProbOne - p) >> 8);
  q = static_cast<uint16_t>((down & mask) | (up & ~mask));
  return bit;
}

// Codes small symbol k at cum with the two tables summed, then adapts both.
template <bool kUnpacking, class State>
[[gnu::always_inline]]
static inline void CodeSmall(State& st, const Tables& t, uint32_t cum, int32_t k) {
  RcStep<kUnpacking>(st, cum, static_cast<uint32_t>(t.shared.f[k]) + t.own.f[k]);
  Update(t.shared, k, t.rate2);
  Update(t.own, k, t.rate3);
}

// Codes n (0 <= n < 2^30) with tables t and returns its bit length.
template <class State>
[[gnu::always_inline]]
static inline uint8_t Put(State& st, const Tables& t, uint16_t (*lowBits)[32], uint32_t u) {
  const uint8_t b = BitLength(u);
  uint16_t* s = t.sharedPrefix;
  uint16_t* o = t.ownPrefix;
  int32_t j = 0;
  for (; j + 3 < b; ++j) {
    const uint32_t p = (static_cast<uint32_t>(s[j]) + o[j]) >> 1;
    RcDecide<false>(st, p, true);
    AdaptPrefix(t, s[j], o[j], true);
  }
  const uint32_t p = (static_cast<uint32_t>(s[j]) + o[j]) >> 1;
  RcDecide<false>(st, p, false);
  AdaptPrefix(t, s[j], o[j], false);
  if (b <= 3) {
    const uint16_t* sf = t.shared.f;
    const uint16_t* of = t.own.f;
    // The counts of the symbols below u + 1, summed without a data-dependent loop.
    uint32_t cum = 0;
    for (uint32_t k = 1; k <= 7; ++k) {
      const uint32_t below = 0u - static_cast<uint32_t>(k <= u);
      cum += (static_cast<uint32_t>(sf[k]) + of[k]) & below;
    }
    RcDivide(st, static_cast<uint32_t>(sf[0]) + of[0]);
    CodeSmall<false>(st, t, cum, static_cast<int32_t>(u) + 1);
  } else {
    uint16_t* row = lowBits[b - 3];
    for (int32_t i = 0; i < b - 1; ++i) CodeBit<false>(st, row[i], (u >> i) & 1u);
  }
  return b;
}

// The probability of the first prefix decision of tables t.
static inline uint32_t FirstPrefixProbability(const Tables& t) {
  return (static_cast<uint32_t>(t.sharedPrefix[0]) + t.ownPrefix[0]) >> 1;
}

// Decodes a number with tables t into n and returns its bit length; first is
// FirstPrefixProbability(t). On damaged input it raises a Status, sets n to 0 and never reads or
// writes outside the tables.
[[gnu::always_inline]]
static inline uint8_t Get(RcState& st, const Tables& t, uint16_t (*lowBits)[32], int32_t& n,
                          uint32_t first) {
  uint16_t* s = t.sharedPrefix;
  uint16_t* o = t.ownPrefix;
  int32_t j = 0;
  uint32_t p = first;
  for (;;) {
    const bool more = RcDecide<true>(st, p, false);
    AdaptPrefix(t, s[j], o[j], more);
    if (!more) break;
    ++j;
    p = (static_cast<uint32_t>(s[j]) + o[j]) >> 1;
    // SAFETY: the next prefix entry and the lowBits row must exist (j <= 27 < 32).
    if (__builtin_expect(j + 3 > kMaxBits, 0)) {
      n = 0;
      return Damaged(*st.io, kStatusBadPrefix);
    }
  }
  const int32_t b = j + 3;
  if (b == 3) {
    const uint16_t* sf = t.shared.f;
    const uint16_t* of = t.own.f;
    st.range /= static_cast<uint32_t>(sf[0]) + of[0];
    // The symbol is the first k whose cumulative end exceeds offset / range, that is whose
    // end times range exceeds the offset (no product passes the range before the division).
    // The ends grow with k, so counting the ends at or below the offset gives k - 1.
    const uint32_t offset = RcOffset(st);
    uint32_t ends[9];
    ends[0] = 0;
    int32_t below = 0;
    for (int32_t i = 1; i <= 8; ++i) {
      ends[i] = ends[i - 1] + sf[i] + of[i];
      below += ends[i] * st.range <= offset ? 1 : 0;
    }
    if (__builtin_expect(below == 8, 0)) {
      // SAFETY: a damaged stream can aim beyond the last count; stop before f[9]. Symbol 8 is
      // still coded so that the interval stays valid (range was divided above) and any
      // decoding that follows ends, however meaningless.
      CodeSmall<true>(st, t, ends[7], 8);
      n = 0;
      return Damaged(*st.io, kStatusBadSmallSymbol);
    }
    const int32_t k = below + 1;
    const uint32_t cum = ends[below];
    CodeSmall<true>(st, t, cum, k);
    n = k - 1;
    return BitLength(static_cast<uint32_t>(n));
  }
  // The b - 1 bits below the top bit come lowest first. Each enters at the top of acc, which
  // moves down one place a bit, so that the loop needs no shift count: after the last bit, bit i
  // stands at 33 - b + i (b >= 4, so the shift below is at most 29).
  uint16_t* q = lowBits[b - 3];
  uint16_t* const end = q + (b - 1);
  uint32_t acc = 0;
  do {
    acc = (acc >> 1) | (CodeBit<true>(st, *q, 0) << 31);
  } while (++q != end);
  n = static_cast<int32_t>((acc >> (33 - b)) | (1u << (b - 1)));
  return static_cast<uint8_t>(b);
}

// EncodeNumber on a working copy of the coder state or a recorder (kStandard as for Select). A
// recorder without room for the number takes nothing.
template <bool kStandard = false, class State>
[[gnu::always_inline]]
static inline void Encode(State& st, ModelSet& m, int32_t n, int32_t symbol, int32_t flag) {
  if (!RcRoomForNumber(st)) return;
  if (QUEN_CHECK_FAILS(n >= 0 && n < (1 << kMaxBits), "EncodeNumber", __FILE__, __LINE__,
                       m.failure)) {
    return;
  }
  SymbolRecord& r = m.symbols[symbol];
  const uint8_t b = Put(st, Select<kStandard>(m, r, flag), m.coder.lowBits, static_cast<uint32_t>(n));
  const uint32_t avg = (static_cast<uint32_t>(r.bitAvg) + b) >> 1;
  if (QUEN_CHECK_FAILS(avg <= kMaxBitAvg, "EncodeNumber", __FILE__, __LINE__, m.failure)) return;
  r.bitAvg = static_cast<uint8_t>(avg);
}

// The first prefix probability of the number in context (symbol, flag) without a load whose
// address waits for the flag: both flags' probabilities are read, the flag picks one. The
// distance decoder reads them while the flag of the next number still depends on the number
// being decoded. They hold until the next number is decoded (any number may adapt the shared
// row they come from).
struct FirstProbabilities {
  uint32_t ofFlag[2];
};

static inline FirstProbabilities ReadFirstProbabilities(const ModelSet& m, int32_t symbol) {
  const SymbolRecord& r = m.symbols[symbol];
  const uint32_t own = r.ownPrefix[0];
  return FirstProbabilities{{(m.sharedPrefix[0][r.bitAvg][0] + own) >> 1,
                             (m.sharedPrefix[1][r.bitAvg][0] + own) >> 1}};
}

static inline uint32_t PickFirst(const FirstProbabilities& f, int32_t flag) {
  const uint32_t mask = 0u - static_cast<uint32_t>(flag);
  return (f.ofFlag[0] & ~mask) | (f.ofFlag[1] & mask);
}

// DecodeNumber on a working copy of the coder state (kStandard as for Select), its first prefix
// probability given (PickFirst of ReadFirstProbabilities for this symbol and flag).
template <bool kStandard = false>
[[gnu::always_inline]]
static inline int32_t Decode(RcState& st, ModelSet& m, int32_t symbol, int32_t flag,
                             uint32_t first) {
  SymbolRecord& r = m.symbols[symbol];
  int32_t n = 0;
  const uint8_t b = Get(st, Select<kStandard>(m, r, flag), m.coder.lowBits, n, first);
  const uint32_t avg = (static_cast<uint32_t>(r.bitAvg) + b) >> 1;
  // SAFETY: bitAvg selects one of 28 shared rows; a sound stream never goes beyond 27.
  if (__builtin_expect(avg > kMaxBitAvg, 0)) {
    Damaged(*st.io, kStatusBadPrefix);
    return 0;
  }
  r.bitAvg = static_cast<uint8_t>(avg);
  return n;
}

// DecodeNumber on a working copy of the coder state (kStandard as for Select).
template <bool kStandard = false>
[[gnu::always_inline]]
static inline int32_t Decode(RcState& st, ModelSet& m, int32_t symbol, int32_t flag) {
  return Decode<kStandard>(st, m, symbol, flag,
                           FirstPrefixProbability(Select<kStandard>(m, m.symbols[symbol], flag)));
}

}  // namespace number_code
