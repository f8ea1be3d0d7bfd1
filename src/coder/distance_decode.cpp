// SPDX-License-Identifier: MIT
// The distance coder, decoding side: a queue of the present byte values ordered by the position
// of their next occurrence; the front value owns the positions up to the next value's, and the
// distance decoded at the end of its run puts it back into the queue. Every number read from the
// archive is checked before it is used as a position, a length or a count. Relies on the number
// coding of models.h and on status.h.
#include <cstdint>
#include <cstring>
#if defined(__SSE2__) && !defined(QUEN_PORTABLE)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(QUEN_PORTABLE)
#include <immintrin.h>
#define QUEN_WIDE_QUEUE 1
#endif

#include "coder/distance.h"
#include "coder/models_inline.h"
#include "common/status.h"

bool DcWideQueueAvailable() {
#if defined(QUEN_WIDE_QUEUE)
  __builtin_cpu_init();  // callers may run among the static initialisers, before libgcc's own
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

namespace {

// Both take the coder rather than the working copy of its state, whose address must not escape
// (it would then live in memory instead of registers).
[[gnu::noinline, gnu::cold]] int32_t Damaged(RangeCoder& rc, Status status) {
  RaiseStatus(rc.status, status);
  return -1;
}

[[gnu::noinline, gnu::cold]] bool Refuse(RangeCoder& rc, Status status) {
  RaiseStatus(rc.status, status);
  return false;
}

// Reads the first positions and builds the queue. Returns false for a damaged block.
bool BuildQueue(RcState& st, ModelSet& m, int32_t n) {
  uint8_t* q = m.recent;
  int32_t* last = m.last;
  int32_t count = 0;
  for (int32_t s = 0; s < 256; ++s) {
    int32_t v = number_code::Decode(st, m, s, 0) - 1;
    if (st.io->status != kStatusOk) return false;
    last[s] = v;
    if (v < 0) {
      int32_t r = number_code::Decode(st, m, 0, 0);
      // SAFETY: an absent run ends at byte value 255.
      if (r > 255 - s) return Refuse(*st.io, kStatusBadAbsentRun);
      s += r;
      continue;
    }
    // SAFETY: a first position is a position of the block, and no two values share one; the
    // queue must stay strictly increasing for the rebuild to make progress.
    if (v >= n) return Refuse(*st.io, kStatusBadFirst);
    int32_t i = count;
    while (i > 0 && last[q[i - 1]] > v) {
      q[i] = q[i - 1];
      --i;
    }
    if (i > 0 && last[q[i - 1]] == v) return Refuse(*st.io, kStatusDuplicateFirst);
    q[i] = static_cast<uint8_t>(s);
    ++count;
  }
  m.listCount = count;
  if (st.io->status != kStatusOk) return false;
  // SAFETY: the front of the queue must own position 0, else the rebuild would start elsewhere.
  if (count == 0 || last[q[0]] != 0) return Refuse(*st.io, kStatusNoStart);
  return true;
}

// The pending queue (m.queue) in the form the rebuild uses: the values in queue order and, in
// step with them, the positions where they occur next. Both are padded past the longest queue:
// the pending positions with a value no test passes, so that searches stop at the back of the
// queue, and both so that whole vectors read near the back stay inside the arrays (16 entries
// past the last).
constexpr int32_t kNever = INT32_MAX;

void LoadQueue(ModelSet& m) {
  const int32_t count = m.listCount;
  uint8_t* queueValue = m.queue.value;
  int32_t* queuePending = m.queue.pending;
  for (int32_t j = 0; j < 256 + 32; ++j) queueValue[j] = j < count ? m.recent[j] : 0;
  for (int32_t j = 0; j < 256 + 16; ++j) queuePending[j] = j < count ? m.last[m.recent[j]] : kNever;
}

// Puts the front value a back into the queue after its run, at base = the position after the
// run + distance. The entries behind it that move in front of it are those whose pending position
// lies below base + their index: a prefix of the queue, as the pending positions are distinct
// and increasing. They move up one place and a takes the place behind them, with the position
// base + its new index. The queue stays strictly increasing whatever the distance.
static inline void Reinsert(uint8_t* q, int32_t* pending, uint8_t a, int32_t base) {
  int32_t j = 1;  // the next entry to test; entries 1 .. j - 1 have moved up already
#if defined(__SSE2__) && !defined(QUEN_PORTABLE)
  // Eight entries at a time: while all eight pass they move up as one word of values and two
  // vectors of positions; the first group with an entry that stays is rebuilt in place with a
  // after the c entries that pass.
  const __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);
  for (;;) {
    const __m128i limit = _mm_add_epi32(_mm_set1_epi32(base + j), lanes);
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pending + j));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pending + j + 4));
    const uint32_t pass =
        static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(lo, limit)))) |
        static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(
            _mm_cmplt_epi32(hi, _mm_add_epi32(limit, _mm_set1_epi32(4)))))) << 4;
    uint64_t values;
    std::memcpy(&values, q + j, 8);
    if (pass == 0xFFu) {
      std::memcpy(q + j - 1, &values, 8);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pending + j - 1), lo);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pending + j + 3), hi);
      j += 8;
      continue;
    }
    const int32_t c = __builtin_ctz(~pass);  // 0..7 entries pass
    // Values: bytes 0..c-1 of the group at j - 1 come from behind, byte c is a, the rest stay.
    uint64_t old;
    std::memcpy(&old, q + j - 1, 8);
    const uint32_t bits = 8 * static_cast<uint32_t>(c);
    const uint64_t below = (uint64_t{1} << bits) - 1;
    const uint64_t upTo = (uint64_t{2} << (bits + 7)) - 1;
    const uint64_t word = (values & below) | (uint64_t{a} << bits) | (old & ~upTo);
    std::memcpy(q + j - 1, &word, 8);
    // Positions likewise, lanes of the two vectors at j - 1.
    const __m128i rest = _mm_set1_epi32(c);
    const __m128i next = _mm_set1_epi32(base + j - 1 + c);
    for (int32_t half = 0; half < 2; ++half) {
      const __m128i index = _mm_add_epi32(lanes, _mm_set1_epi32(4 * half));
      const __m128i fromBehind = _mm_cmplt_epi32(index, rest);
      const __m128i isNew = _mm_cmpeq_epi32(index, rest);
      const __m128i behind = half == 0 ? lo : hi;
      const __m128i stay = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pending + j - 1 + 4 * half));
      __m128i v = _mm_or_si128(_mm_and_si128(fromBehind, behind), _mm_andnot_si128(fromBehind, stay));
      v = _mm_or_si128(_mm_and_si128(isNew, next), _mm_andnot_si128(isNew, v));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pending + j - 1 + 4 * half), v);
    }
    return;
  }
#else
  while (pending[j] < base + j) ++j;
  const int32_t moving = j - 1;
  for (int32_t k = 0; k < moving; ++k) {
    q[k] = q[k + 1];
    pending[k] = pending[k + 1];
  }
  q[moving] = a;
  pending[moving] = base + moving;
#endif
}

#if defined(QUEN_WIDE_QUEUE)
// Reinsert with sixteen entries at a time in 256-bit vectors, for processors with AVX2: the
// same moves in half the steps, which counts where values go back deep into the queue (on
// binaries half of them go deeper than about 48 entries, on random data than 128).
[[gnu::target("avx2")]] static inline void ReinsertWide(uint8_t* q, int32_t* pending, uint8_t a,
                                                       int32_t base) {
  int32_t j = 1;  // the next entry to test; entries 1 .. j - 1 have moved up already
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i eight = _mm256_set1_epi32(8);
  __m256i limit = _mm256_add_epi32(_mm256_set1_epi32(base + 1), lanes);  // base + j + lane
  for (;;) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pending + j));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pending + j + 8));
    const __m256i limitHi = _mm256_add_epi32(limit, eight);
    const __m256i passLo = _mm256_cmpgt_epi32(limit, lo);
    const __m256i passHi = _mm256_cmpgt_epi32(limitHi, hi);
    const uint32_t pass =
        static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(passLo))) |
        static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(passHi))) << 8;
    const __m128i values = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + j));
    if (pass == 0xFFFFu) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q + j - 1), values);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(pending + j - 1), lo);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(pending + j + 7), hi);
      j += 16;
      limit = _mm256_add_epi32(limitHi, eight);
      continue;
    }
    // The first group with an entry that stays: c entries pass, a follows them, the rest stay.
    const int32_t c = __builtin_ctz(~pass);  // 0..15
    const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + j - 1));
    const __m128i byteIndex = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i bytesC = _mm_set1_epi8(static_cast<char>(c));
    __m128i word = _mm_blendv_epi8(old, values, _mm_cmpgt_epi8(bytesC, byteIndex));
    const __m128i bytesA = _mm_set1_epi8(static_cast<char>(a));
    word = _mm_blendv_epi8(word, bytesA, _mm_cmpeq_epi8(bytesC, byteIndex));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + j - 1), word);
    const __m256i rest = _mm256_set1_epi32(c);
    const __m256i next = _mm256_set1_epi32(base + j - 1 + c);
    for (int32_t half = 0; half < 2; ++half) {
      const __m256i index = _mm256_add_epi32(lanes, _mm256_set1_epi32(8 * half));
      const __m256i stay =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pending + j - 1 + 8 * half));
      __m256i v = _mm256_blendv_epi8(stay, half == 0 ? lo : hi, _mm256_cmpgt_epi32(rest, index));
      v = _mm256_blendv_epi8(v, next, _mm256_cmpeq_epi32(index, rest));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(pending + j - 1 + 8 * half), v);
    }
    return;
  }
}
#endif

// Writes a to text[from..to-1]. Away from the end of the buffer it stores whole 16-byte
// pieces, which may run past to: the bytes past to belong to later runs and are written again.
static inline void WriteRun(uint8_t* text, int32_t from, int32_t to, uint8_t a, int32_t capacity) {
  if (__builtin_expect(to <= capacity - 15, 1)) {
    const uint64_t w = 0x0101010101010101u * a;
    int32_t i = from;
    do {
      std::memcpy(text + i, &w, 8);
      std::memcpy(text + i + 8, &w, 8);
      i += 16;
    } while (i < to);
    return;
  }
  for (int32_t i = from; i < to; ++i) text[i] = a;
}

// Rebuilds the block from the queue; kWide picks ReinsertWide.
template <bool kWide>
[[gnu::always_inline]] inline int32_t Rebuild(RcState& st, ModelSet& m, uint8_t* text,
                                              int32_t n, int32_t capacity) {
  LoadQueue(m);
  uint8_t* queueValue = m.queue.value;
  int32_t* queuePending = m.queue.pending;
  int32_t pos = 0;
  // The front value and the end of its run. Both of the next run are known before the queue is
  // rebuilt: the entry behind the front always moves up (its position is the run end, below
  // base + 1), so it becomes the front, and the entry then behind it is either the third entry
  // or the value just put back, at base + 1, whichever position is smaller. Reading them ahead
  // keeps the reinsertion's stores off the way to the next number's context.
  //
  // The next number's first prefix probability is read the same way, for both flags, as soon
  // as the number before it has adapted its own, and its flag picks one.
  uint8_t a = queueValue[0];
  int32_t end = m.listCount > 1 ? queuePending[1] : n;
  number_code::FirstProbabilities first = number_code::ReadFirstProbabilities(m, a);
  while (pos < n) {
    // SAFETY: end > pos holds by the strict order of the queue; a run must not pass the block.
    if (end > n) return Damaged(*st.io, kStatusBadRun);
    const int32_t flag = pos + 1 < end ? 1 : 0;
    WriteRun(text, pos, end, a, capacity);
    pos = end;
    const uint8_t nextValue = queueValue[1];
    const int32_t third = queuePending[2];
    const int32_t d =
        number_code::Decode<true>(st, m, a, flag, number_code::PickFirst(first, flag));
    first = number_code::ReadFirstProbabilities(m, nextValue);
    if (st.io->status != kStatusOk) return -1;
    // SAFETY: a sound distance never reaches past the block end, so pos + d cannot overflow.
    if (d > n - pos) return Damaged(*st.io, kStatusBadRun);
    const int32_t base = pos + d;
#if defined(QUEN_WIDE_QUEUE)
    if constexpr (kWide) {
      ReinsertWide(queueValue, queuePending, a, base);
    } else {
      Reinsert(queueValue, queuePending, a, base);
    }
#else
    Reinsert(queueValue, queuePending, a, base);
#endif
    a = nextValue;
    end = third < base + 1 ? third : base + 1;
  }
  return n;
}

// Rebuild on a working copy of the coder state whose address never escapes, so that it stays
// in registers.
template <bool kWide>
[[gnu::always_inline]] inline int32_t RebuildOnCopy(RcState& state, ModelSet& m, uint8_t* text,
                                                    int32_t n, int32_t capacity) {
  RcState st = state;
  const int32_t result = Rebuild<kWide>(st, m, text, n, capacity);
  state = st;
  return result;
}

#if defined(QUEN_WIDE_QUEUE)
// The rebuild compiled for AVX2, so that ReinsertWide and the coder inline into one loop.
[[gnu::target("avx2"), gnu::noinline]] int32_t RebuildWide(RcState& state, ModelSet& m,
                                                          uint8_t* text, int32_t n,
                                                          int32_t capacity) {
  return RebuildOnCopy<true>(state, m, text, n, capacity);
}
#endif

// The queue and the rebuild after the block length, on a working copy of the coder state.
int32_t DecodeRuns(RcState& state, ModelSet& m, uint8_t* text, int32_t n, int32_t capacity) {
  m.length = n;
  if (!BuildQueue(state, m, n)) return -1;
  if (QUEN_CHECK_FAILS(number_code::StandardRates(m.coder), "DecodeRuns", __FILE__, __LINE__,
                       m.failure)) {
    return -1;
  }
#if defined(QUEN_WIDE_QUEUE)
  if (m.wideQueue) return RebuildWide(state, m, text, n, capacity);
#endif
  return RebuildOnCopy<false>(state, m, text, n, capacity);
}

}  // namespace

int32_t DcDecodeBlock(RangeCoder& rc, ModelSet& m, uint8_t* text, int32_t capacity) {
  RcState st = RcLoad(rc);
  const int32_t n = number_code::Decode(st, m, 0, 0);
  int32_t result = -1;
  if (rc.status != kStatusOk) {
    result = -1;
  } else if (n == 0) {
    result = 0;
  } else if (n > capacity) {
    // SAFETY: the block must fit the text buffer the archive's block size gave us.
    result = Damaged(rc, kStatusBadLength);
  } else {
    result = DecodeRuns(st, m, text, n, capacity);
  }
  RcStore(st);
  return result;
}
