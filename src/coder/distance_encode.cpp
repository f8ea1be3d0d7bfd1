// SPDX-License-Identifier: MIT
// The distance coder, encoding side: a recency list of the byte values seen, kept in bands of 16
// so that a move to the front touches one slot per band; the distances of run ends go to the
// position array, and the first positions and distances are coded at the end of the block.
// Relies on the number coding of models.h.
#include <cstring>
#if defined(__SSE2__) && !defined(QUEN_PORTABLE)
#include <emmintrin.h>
#endif

#include "coder/distance.h"
#include "coder/models_inline.h"

namespace {

// The start of a block on a coder state or a recorder.
template <class State>
void StartBlock(State& st, ModelSet& m, int32_t* positions, int32_t n) {
  m.length = n;
  m.pos = -1;
  m.positions = positions;
  number_code::Encode(st, m, n, 0, 0);
  for (int v = 0; v < 256; ++v) {
    m.last[v] = -1;
    m.symbols[v].first = -1;
  }
  m.listCount = 0;
  m.listIndex = 0;
  m.prevSymbol = -1;
}

// x occurs for the first time: every value moves one place back, those in the last slot of a
// band into the next band.
[[gnu::noinline]] void InsertNewValue(ModelSet& m, uint8_t x) {
  m.symbols[x].first = m.pos;
  for (int32_t i = 15; i < m.listCount; i += 16) ++m.band[m.recent[i]];
  std::memmove(m.recent + 1, m.recent, static_cast<size_t>(m.listCount));
  m.recent[0] = x;
  ++m.listCount;
}

#if !defined(__SSE2__) || defined(QUEN_PORTABLE)
// A band's eight-byte halves are handled as little-endian words (slot 0 in the low byte) on every
// processor: a big-endian one swaps them on load and store.
static inline uint64_t LoadWord(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap64(w);
#endif
  return w;
}

static inline void StoreWord(uint8_t* p, uint64_t w) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap64(w);
#endif
  std::memcpy(p, &w, 8);
}

constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kHighs = 0x8080808080808080u;

// Index (0..7) of the first byte of w that equals x, 8 when there is none. Only the lowest
// flagged byte is exact, which is the one taken.
static inline uint32_t FindByte(uint64_t w, uint8_t x) {
  const uint64_t v = w ^ (kOnes * x);
  const uint64_t hit = (v - kOnes) & ~v & kHighs;
  return hit == 0 ? 8u : static_cast<uint32_t>(__builtin_ctzll(hit)) >> 3;
}

// Bytes 0..k of a word (k = 0..7), all of them from k = 7 on.
static inline uint64_t LowBytes(int32_t k) {
  return k >= 7 ? ~uint64_t{0} : (uint64_t{1} << (8 * (k + 1))) - 1;
}
#endif

// Moves x, which stands at index 1 or later, to the front and returns its old index. Band g of x
// is read at once (one 16-byte vector, or two words without SSE2): x is found in it, and the
// entries in front of x move up one place with a shift and a mask. Each band in front of it then
// moves up one place as a whole; its last value crosses into the next band's first slot, and x
// takes slot 0.
static inline int32_t MoveToFront(ModelSet& m, uint8_t x) {
  uint8_t* r = m.recent;
  const int32_t g = m.band[x];
  uint8_t* band = r + 16 * g;
#if defined(__SSE2__) && !defined(QUEN_PORTABLE)
  // Every band is rewritten with one aligned 16-byte store, its first slot taking the last value
  // of the band in front (read before that band is rewritten), so that the next call's loads
  // find their bytes in single earlier stores.
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(band));
  const uint32_t hits = static_cast<uint32_t>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(x)))));
  if (QUEN_CHECK_FAILS(hits != 0, "MoveToFront", __FILE__, __LINE__, m.failure)) return 0;
  const int32_t at = __builtin_ctz(hits);
  const __m128i slots = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i upTo = _mm_cmplt_epi8(slots, _mm_set1_epi8(static_cast<char>(at + 1)));
  const __m128i front = _mm_cvtsi32_si128(g > 0 ? r[16 * g - 1] : x);
  const __m128i moved = _mm_or_si128(
      _mm_and_si128(upTo, _mm_or_si128(_mm_slli_si128(v, 1), front)), _mm_andnot_si128(upTo, v));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(band), moved);
  for (int32_t k = g - 1; k >= 0; --k) {
    uint8_t* here = r + 16 * k;
    ++m.band[here[15]];
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(here));
    const __m128i first = _mm_cvtsi32_si128(k > 0 ? here[-1] : x);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(here), _mm_or_si128(_mm_slli_si128(w, 1), first));
  }
#else
  uint64_t lo, hi;
  lo = LoadWord(band);
  hi = LoadWord(band + 8);
  const uint32_t inLo = FindByte(lo, x);
  const int32_t at = static_cast<int32_t>(inLo < 8 ? inLo : 8 + FindByte(hi, x));
  if (QUEN_CHECK_FAILS(at < 16, "MoveToFront", __FILE__, __LINE__, m.failure)) return 0;
  const uint64_t lowMask = LowBytes(at);
  const uint64_t highMask = at < 8 ? 0 : LowBytes(at - 8);
  const uint64_t shiftedHi = (hi << 8) | (lo >> 56);
  lo = ((lo << 8) & lowMask) | (lo & ~lowMask);
  hi = (shiftedHi & highMask) | (hi & ~highMask);
  StoreWord(band, lo);
  StoreWord(band + 8, hi);
  for (int32_t k = g - 1; k >= 0; --k) {
    uint8_t moving[16];
    std::memcpy(moving, r + 16 * k, 16);
    ++m.band[moving[15]];
    std::memcpy(r + 16 * k + 1, moving, 16);
  }
  r[0] = x;
#endif
  return 16 * g + at;
}

// The distances of the run ends from position begin on, in order. The coder state is a copy
// whose address never escapes, so that it stays in registers. The run ends of each stretch of
// positions are gathered first without branches (positions inside a run hold -1 and are as
// unpredictable as the runs), then coded one after another; the flag of a run end says that its
// run is longer than one. The entries below the stretch's first run end and the one before it
// are read no more: a recorder may take them. Returns n, or the run end whose number a recorder
// had no room for.
template <class State>
[[gnu::noinline]] int32_t CodeDistances(State& state, ModelSet& m, int32_t* positions,
                                        int32_t begin, int32_t n) {
  if (QUEN_CHECK_FAILS(number_code::StandardRates(m.coder), "CodeDistances", __FILE__, __LINE__,
                       m.failure)) {
    return n;
  }
  State st = state;
  const uint8_t* symbols = m.symbolBuffer;
  constexpr int32_t kStretch = 512;
  int32_t ends[kStretch];
  for (int32_t from = begin; from < n; from += kStretch) {
    if (from > 0) RcFreeBelow(st, positions, from - 1);
    const int32_t to = n - from < kStretch ? n : from + kStretch;
    int32_t count = 0;
    for (int32_t j = from; j < to; ++j) {
      ends[count] = j;
      count += positions[j] >= 0 ? 1 : 0;
    }
    for (int32_t k = 0; k < count; ++k) {
      const int32_t j = ends[k];
      const int32_t flag = j > 0 && positions[j - 1] < 0 ? 1 : 0;
      number_code::Encode<true>(st, m, positions[j], symbols[j], flag);
      if (RcOverflowed(st)) {
        state = st;
        return j;
      }
    }
  }
  state = st;
  return n;
}

// The first positions and the distances of a block, on a coder state or a recorder. Returns n,
// the run end whose number a recorder had no room for, or -1 when a first position had none.
template <class State>
int32_t FinishBlock(State& st, ModelSet& m) {
  const int32_t n = m.length;
  int32_t* positions = m.positions;
  // The last run end of every value: its next occurrence counts as position n.
  for (int32_t k = 0; k < m.listCount; ++k) {
    int32_t q = m.last[m.recent[k]];
    positions[q] = n - q - 1 - k;
  }
  for (int32_t s = 0; s < 256; ++s) {
    if (m.symbols[s].first >= 0) {
      number_code::Encode(st, m, m.symbols[s].first + 1, s, 0);
      continue;
    }
    number_code::Encode(st, m, 0, s, 0);
    int32_t r = 0;
    while (s + r + 1 < 256 && m.symbols[s + r + 1].first < 0) ++r;
    number_code::Encode(st, m, r, 0, 0);
    s += r;
  }
  if (RcOverflowed(st)) return -1;
  return CodeDistances(st, m, positions, 0, n);
}

}  // namespace

void DcStartBlock(RangeCoder& rc, ModelSet& m, int32_t* positions, int32_t n) {
  RcState st = RcLoad(rc);
  StartBlock(st, m, positions, n);
  RcStore(st);
}

void DcStartBlock(RcRecorder& rec, ModelSet& m, int32_t* positions, int32_t n) {
  StartBlock(rec, m, positions, n);
}

void DcStartRun(ModelSet& m, uint8_t x, int32_t pos) {
  const int32_t p = m.last[x];
  if (p < 0) {
    InsertNewValue(m, x);
  } else {
    m.listIndex = MoveToFront(m, x);
    m.positions[p] = pos - p - 1 - m.listIndex;
  }
  m.prevSymbol = x;
  m.last[x] = pos;
  m.band[x] = 0;
}

// The numbers of the block run through a working copy of the coder state.
void DcFinishBlock(RangeCoder& rc, ModelSet& m) {
  RcState st = RcLoad(rc);
  FinishBlock(st, m);
  RcStore(st);
}

int32_t DcFinishBlock(RcRecorder& rec, ModelSet& m) { return FinishBlock(rec, m); }

void DcResumeBlock(RangeCoder& rc, ModelSet& m, int32_t from) {
  RcState st = RcLoad(rc);
  CodeDistances(st, m, m.positions, from, m.length);
  RcStore(st);
}
