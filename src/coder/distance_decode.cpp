// The distance coder, decoding side: a queue of the present byte values ordered by the position
// of their next occurrence; the front value owns the positions up to the next value's, and the
// distance decoded at the end of its run puts it back into the queue. Every number read from the
// archive is checked before it is used as a position, a length or a count. Relies on the number
// coding of models.h and on status.h.
#include <cstring>

#include "coder/distance.h"
#include "coder/models_inline.h"
#include "coder/status.h"

namespace {

[[gnu::noinline, gnu::cold]] int32_t Damaged(Status status) {
  RaiseStatus(status);
  return -1;
}

[[gnu::noinline, gnu::cold]] bool Refuse(Status status) {
  RaiseStatus(status);
  return false;
}

// Reads the first positions and builds the queue. Returns false for a damaged block.
bool BuildQueue(RcState& st, ModelSet& m, int32_t n) {
  uint8_t* q = m.recent;
  int32_t* last = m.last;
  int32_t count = 0;
  for (int32_t s = 0; s < 256; ++s) {
    int32_t v = number_code::Decode(st, m, s, 0) - 1;
    if (decodeStatus != kStatusOk) return false;
    last[s] = v;
    if (v < 0) {
      int32_t r = number_code::Decode(st, m, 0, 0);
      // SAFETY: an absent run ends at byte value 255.
      if (r > 255 - s) return Refuse(kStatusBadAbsentRun);
      s += r;
      continue;
    }
    // SAFETY: a first position is a position of the block, and no two values share one; the
    // queue must stay strictly increasing for the rebuild to make progress.
    if (v >= n) return Refuse(kStatusBadFirst);
    int32_t i = count;
    while (i > 0 && last[q[i - 1]] > v) {
      q[i] = q[i - 1];
      --i;
    }
    if (i > 0 && last[q[i - 1]] == v) return Refuse(kStatusDuplicateFirst);
    q[i] = static_cast<uint8_t>(s);
    ++count;
  }
  m.listCount = count;
  if (decodeStatus != kStatusOk) return false;
  // SAFETY: the front of the queue must own position 0, else the rebuild would start elsewhere.
  if (count == 0 || last[q[0]] != 0) return Refuse(kStatusNoStart);
  return true;
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the queue words are little-endian");

// Puts a back into the queue after its run, at base = the position after the run + distance.
// The test "pending position below base + i" passes on a prefix of the queue (the positions are
// distinct and increasing). Entries that pass move down one place: eight at a time with one
// word move while the eighth passes, then the passes among the next seven are counted without
// branches and those eight bytes are rebuilt as one word with a in its place.
static inline void Reinsert(ModelSet& m, uint8_t a, int32_t base) {
  uint8_t* q = m.recent;
  const int32_t* last = m.last;
  const int32_t count = m.listCount;
  int32_t i = 1;
  while (i + 7 < count && last[q[i + 7]] < base + i + 7) {
    uint64_t word;
    std::memcpy(&word, q + i, 8);
    std::memcpy(q + i - 1, &word, 8);
    i += 8;
  }
  // count <= 256 leaves i at most 249, so the word q[i - 1 .. i + 6] lies within the queue.
  int32_t c = 0;
  for (int32_t k = 0; k < 7; ++k) c += (i + k < count) & (last[q[i + k]] < base + i + k);
  uint8_t* hole = q + i - 1;
  uint64_t old;
  std::memcpy(&old, hole, 8);
  const uint32_t bits = 8 * static_cast<uint32_t>(c);
  const uint64_t below = (uint64_t{1} << bits) - 1;        // bytes 0..c-1
  const uint64_t upTo = (uint64_t{2} << (bits + 7)) - 1;   // bytes 0..c
  const uint64_t word = ((old >> 8) & below) | (uint64_t{a} << bits) | (old & ~upTo);
  std::memcpy(hole, &word, 8);
  m.last[a] = base + i - 1 + c;
}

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

// Rebuilds the block from the queue.
[[gnu::always_inline]] inline int32_t Rebuild(RcState& st, ModelSet& m, uint8_t* text,
                                              int32_t n, int32_t capacity) {
  const uint8_t* q = m.recent;
  int32_t pos = 0;
  while (pos < n) {
    const uint8_t a = q[0];
    const int32_t end = m.listCount > 1 ? m.last[q[1]] : n;
    // SAFETY: end > pos holds by the strict order of the queue; a run must not pass the block.
    if (end > n) return Damaged(kStatusBadRun);
    const int32_t flag = pos + 1 < end ? 1 : 0;
    WriteRun(text, pos, end, a, capacity);
    pos = end;
    const int32_t d = number_code::Decode<true>(st, m, a, flag);
    if (decodeStatus != kStatusOk) return -1;
    // SAFETY: a sound distance never reaches past the block end, so pos + d cannot overflow.
    if (d > n - pos) return Damaged(kStatusBadRun);
    Reinsert(m, a, pos + d);
  }
  return n;
}

// The queue and the rebuild after the block length, on a working copy of the coder state.
int32_t DecodeRuns(RcState& state, ModelSet& m, uint8_t* text, int32_t n, int32_t capacity) {
  m.length = n;
  if (!BuildQueue(state, m, n)) return -1;
  // A copy whose address never escapes, so that it stays in registers.
  QUEN_CHECK(number_code::StandardRates(m.coder), "DecodeRuns", __FILE__, __LINE__);
  RcState st = state;
  const int32_t result = Rebuild(st, m, text, n, capacity);
  state = st;
  return result;
}

}  // namespace

int32_t DcDecodeBlock(ModelSet& m, uint8_t* text, int32_t capacity) {
  RcState st = RcLoad();
  const int32_t n = number_code::Decode(st, m, 0, 0);
  int32_t result = -1;
  if (decodeStatus != kStatusOk) {
    result = -1;
  } else if (n == 0) {
    result = 0;
  } else if (n > capacity) {
    // SAFETY: the block must fit the text buffer the archive's block size gave us.
    result = Damaged(kStatusBadLength);
  } else {
    result = DecodeRuns(st, m, text, n, capacity);
  }
  RcStore(st);
  return result;
}
