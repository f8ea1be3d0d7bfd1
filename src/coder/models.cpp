// Adaptive models and number coding: a number is a unary bit-length prefix of adaptive binary
// decisions, then either one small symbol of two summed frequency tables (numbers below 8) or
// the bits below its top bit. Relies on the range coder and, when decoding, on status.h.
#include "coder/models.h"

#include "coder/rangecoder_inline.h"
#include "coder/status.h"

ModelSet models;

namespace {

constexpr uint32_t kProbOne = 4096;   // probabilities are in units of 1/4096
constexpr int32_t kMaxBits = 30;      // the lowBits rows serve bit lengths up to 30
constexpr int32_t kMaxBitAvg = 27;    // the shared tables have 28 rows

static inline uint8_t BitLength(uint32_t n) {
  return n == 0 ? 0 : static_cast<uint8_t>(32 - __builtin_clz(n));
}

// The prefix decision at one index: P is the mean of the shared and the own probability of stop.
static inline void EncodePrefix(NumberCoder& coder, uint16_t& s, uint16_t& o, bool more) {
  uint32_t p = (static_cast<uint32_t>(s) + o) >> 1;
  rc.range >>= 12;
  if (more) {
    RcCodeStep(p, kProbOne - p);
    s = static_cast<uint16_t>(s - (s >> coder.rates[0]));
    o = static_cast<uint16_t>(o - (o >> coder.rates[1]));
  } else {
    RcCodeStep(0, p);
    s = static_cast<uint16_t>(s + ((kProbOne - s) >> coder.rates[0]));
    o = static_cast<uint16_t>(o + ((kProbOne - o) >> coder.rates[1]));
  }
}

static inline bool DecodePrefix(NumberCoder& coder, uint16_t& s, uint16_t& o) {
  uint32_t p = (static_cast<uint32_t>(s) + o) >> 1;
  rc.range >>= 12;
  bool more = RcOffset() >= rc.range * p;
  if (more) {
    RcCodeStep(p, kProbOne - p);
    s = static_cast<uint16_t>(s - (s >> coder.rates[0]));
    o = static_cast<uint16_t>(o - (o >> coder.rates[1]));
  } else {
    RcCodeStep(0, p);
    s = static_cast<uint16_t>(s + ((kProbOne - s) >> coder.rates[0]));
    o = static_cast<uint16_t>(o + ((kProbOne - o) >> coder.rates[1]));
  }
  return more;
}

// One low bit with its own probability of 0, adapting with shift 8. Branch-free: the bits of
// a number are as good as random.
static inline void CodeBit(uint16_t& q, uint32_t bit) {
  const uint32_t p = q;
  const uint32_t mask = 0u - bit;
  rc.range >>= 12;
  RcCodeStep(p & mask, p + (mask & (kProbOne - 2 * p)));
  const uint32_t down = p - (p >> 8);
  const uint32_t up = p + ((kProbOne - p) >> 8);
  q = static_cast<uint16_t>((down & mask) | (up & ~mask));
}

static inline uint32_t DecodeBit(uint16_t& q) {
  const uint32_t bit = RcOffset() >= (rc.range >> 12) * q ? 1u : 0u;
  CodeBit(q, bit);
  return bit;
}

// Sets the four tables of the number about to be coded in context (symbol, flag).
static inline SymbolRecord& SelectContext(ModelSet& m, int32_t symbol, int32_t flag) {
  SymbolRecord& r = m.symbols[symbol];
  uint8_t a = r.bitAvg;
  NumberContext& c = m.coder.context;
  c.sharedFreq = &m.sharedFreq[flag][a];
  c.ownFreq = &r.ownFreq;
  c.sharedPrefix = m.sharedPrefix[flag][a];
  c.ownPrefix = r.ownPrefix;
  return r;
}

[[gnu::noinline, gnu::cold]] void HalveFreq(FreqTable& table) {
  uint32_t total = 0;
  for (int k = 1; k <= 8; ++k) {
    table.f[k] = static_cast<uint16_t>((table.f[k] + 1u) >> 1);
    total += table.f[k];
  }
  table.f[0] = static_cast<uint16_t>(total);
}

[[gnu::noinline, gnu::cold]] uint8_t Damaged(Status status, int32_t& n) {
  RaiseStatus(status);
  n = 0;
  return 0;
}

}  // namespace

void UpdateFreq(FreqTable& table, int32_t k, int32_t shift) {
  uint32_t inc = (static_cast<uint32_t>(table.f[0]) >> shift) + 3;
  table.f[k] = static_cast<uint16_t>(table.f[k] + inc);
  table.f[0] = static_cast<uint16_t>(table.f[0] + inc);
  if (table.f[0] >= kProbOne) HalveFreq(table);
}

void CodeFreqSymbol(NumberCoder& coder, uint32_t cum, int32_t k) {
  FreqTable& shared = *coder.context.sharedFreq;
  FreqTable& own = *coder.context.ownFreq;
  RcCodeStep(cum, static_cast<uint32_t>(shared.f[k]) + own.f[k]);
  UpdateFreq(shared, k, coder.rates[2]);
  UpdateFreq(own, k, coder.rates[3]);
}

uint8_t PutNumber(NumberCoder& coder, int32_t n) {
  const uint32_t u = static_cast<uint32_t>(n);
  const uint8_t b = BitLength(u);
  uint16_t* s = coder.context.sharedPrefix;
  uint16_t* o = coder.context.ownPrefix;
  int32_t j = 0;
  for (; j + 3 < b; ++j) EncodePrefix(coder, s[j], o[j], true);
  EncodePrefix(coder, s[j], o[j], false);
  if (b <= 3) {
    const FreqTable& shared = *coder.context.sharedFreq;
    const FreqTable& own = *coder.context.ownFreq;
    uint32_t cum = 0;
    for (uint32_t k = 1; k <= u; ++k) cum += static_cast<uint32_t>(shared.f[k]) + own.f[k];
    rc.range /= static_cast<uint32_t>(shared.f[0]) + own.f[0];
    CodeFreqSymbol(coder, cum, static_cast<int32_t>(u) + 1);
  } else {
    uint16_t* row = coder.lowBits[b - 3];
    for (int32_t i = 0; i < b - 1; ++i) CodeBit(row[i], (u >> i) & 1u);
  }
  return b;
}

uint8_t GetNumber(NumberCoder& coder, int32_t& n) {
  uint16_t* s = coder.context.sharedPrefix;
  uint16_t* o = coder.context.ownPrefix;
  int32_t b = 3;
  int32_t j = 0;
  while (DecodePrefix(coder, s[j], o[j])) {
    ++b;
    ++j;
    // SAFETY: the next prefix entry and the lowBits row must exist (j <= 27 < 32).
    if (b > kMaxBits) return Damaged(kStatusBadPrefix, n);
  }
  if (b == 3) {
    const FreqTable& shared = *coder.context.sharedFreq;
    const FreqTable& own = *coder.context.ownFreq;
    rc.range /= static_cast<uint32_t>(shared.f[0]) + own.f[0];
    const uint32_t t = RcOffset() / rc.range;
    uint32_t cum = 0;
    int32_t k = 1;
    for (;; ++k) {
      // SAFETY: a damaged stream can aim beyond the last count; stop before f[9].
      if (k > 8) return Damaged(kStatusBadSmallSymbol, n);
      uint32_t f = static_cast<uint32_t>(shared.f[k]) + own.f[k];
      if (cum + f > t) break;
      cum += f;
    }
    CodeFreqSymbol(coder, cum, k);
    n = k - 1;
    return BitLength(static_cast<uint32_t>(n));
  }
  uint16_t* row = coder.lowBits[b - 3];
  uint32_t u = 0;
  for (int32_t i = 0; i < b - 1; ++i) u |= DecodeBit(row[i]) << i;
  u |= 1u << (b - 1);
  n = static_cast<int32_t>(u);
  return static_cast<uint8_t>(b);
}

void EncodeNumber(ModelSet& m, int32_t n, int32_t symbol, int32_t flag) {
  QUEN_CHECK(n >= 0 && n < (1 << kMaxBits), "EncodeNumber", __FILE__, __LINE__);
  SymbolRecord& r = SelectContext(m, symbol, flag);
  uint8_t b = PutNumber(m.coder, n);
  uint32_t avg = (static_cast<uint32_t>(r.bitAvg) + b) >> 1;
  QUEN_CHECK(avg <= kMaxBitAvg, "EncodeNumber", __FILE__, __LINE__);
  r.bitAvg = static_cast<uint8_t>(avg);
}

int32_t DecodeNumber(ModelSet& m, int32_t symbol, int32_t flag) {
  SymbolRecord& r = SelectContext(m, symbol, flag);
  int32_t n = 0;
  uint8_t b = GetNumber(m.coder, n);
  uint32_t avg = (static_cast<uint32_t>(r.bitAvg) + b) >> 1;
  // SAFETY: bitAvg selects one of 28 shared rows; a sound stream never goes beyond 27.
  if (avg > kMaxBitAvg) {
    Damaged(kStatusBadPrefix, n);
    return 0;
  }
  r.bitAvg = static_cast<uint8_t>(avg);
  return n;
}

void InitProbs(uint16_t* first, int32_t rows) {
  for (int32_t i = 0; i < rows * 32; ++i) first[i] = 2048;
}

void InitFreqTables(FreqTable* first, int32_t count) {
  for (int32_t t = 0; t < count; ++t) {
    first[t].f[0] = 8;
    for (int k = 1; k <= 8; ++k) first[t].f[k] = 1;
  }
}

void InitNumberCoder(NumberCoder& coder, uint8_t r0, uint8_t r1, uint8_t r2, uint8_t r3) {
  coder.rates[0] = r0;
  coder.rates[1] = r1;
  coder.rates[2] = r2;
  coder.rates[3] = r3;
  InitProbs(&coder.lowBits[0][0], 28);
}

void ResetModels(ModelSet& m) {
  for (SymbolRecord& r : m.symbols) {
    InitFreqTables(&r.ownFreq, 1);
    InitProbs(r.ownPrefix, 1);
    r.bitAvg = 0;
  }
  InitFreqTables(&m.sharedFreq[0][0], 2 * 28);
  InitProbs(&m.sharedPrefix[0][0][0], 2 * 28);
  InitNumberCoder(m.coder, 6, 3, 12, 7);
}
