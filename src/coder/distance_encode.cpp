// The distance coder, encoding side: a recency list of the byte values seen, kept in bands of 16
// so that a move to the front touches one slot per band; the distances of run ends go to the
// position array, and the first positions and distances are coded at the end of the block.
// Relies on the number coding of models.h.
#include <cstring>

#include "coder/distance.h"

void DcStartBlock(ModelSet& m, int32_t* positions, int32_t n) {
  m.length = n;
  m.pos = -1;
  m.positions = positions;
  EncodeNumber(m, n, 0, 0);
  for (int v = 0; v < 256; ++v) {
    m.last[v] = -1;
    m.symbols[v].first = -1;
  }
  m.listCount = 0;
  m.listIndex = 0;
  m.prevSymbol = -1;
}

namespace {

// x occurs for the first time: every value moves one place back, those in the last slot of a
// band into the next band.
[[gnu::noinline]] void InsertNewValue(ModelSet& m, uint8_t x) {
  m.symbols[x].first = m.pos;
  for (int32_t i = 15; i < m.listCount; i += 16) ++m.band[m.recent[i]];
  std::memmove(m.recent + 1, m.recent, static_cast<size_t>(m.listCount));
  ++m.listCount;
}

// Moves x, which stands at index 1 or later, to the front and returns its old index.
static inline int32_t MoveToFront(ModelSet& m, uint8_t x) {
  uint8_t* r = m.recent;
  const int32_t g = m.band[x];
  int32_t d = 16 * g;
  while (r[d] != x) ++d;
  std::memmove(r + 16 * g + 1, r + 16 * g, static_cast<size_t>(d - 16 * g));
  // Each band in front of x moves up one place as a whole; its last value crosses into the next
  // band's first slot.
  for (int32_t k = g - 1; k >= 0; --k) {
    uint8_t crossing = r[16 * k + 15];
    ++m.band[crossing];
    std::memmove(r + 16 * k + 1, r + 16 * k, 15);
    r[16 * k + 16] = crossing;
  }
  return d;
}

}  // namespace

void DcEncodeSymbol(ModelSet& m, uint8_t x) {
  const int32_t pos = ++m.pos;
  m.symbolBuffer[pos] = x;
  m.positions[pos] = -1;
  if (x == m.prevSymbol) {
    ++m.last[x];
    return;
  }
  const int32_t p = m.last[x];
  if (p < 0) {
    InsertNewValue(m, x);
  } else {
    m.listIndex = MoveToFront(m, x);
    m.positions[p] = pos - p - 1 - m.listIndex;
  }
  m.prevSymbol = x;
  m.recent[0] = x;
  m.last[x] = pos;
  m.band[x] = 0;
}

void DcFinishBlock(ModelSet& m) {
  const int32_t n = m.length;
  int32_t* positions = m.positions;
  // The last run end of every value: its next occurrence counts as position n.
  for (int32_t k = 0; k < m.listCount; ++k) {
    int32_t q = m.last[m.recent[k]];
    positions[q] = n - q - 1 - k;
  }
  for (int32_t s = 0; s < 256; ++s) {
    if (m.symbols[s].first >= 0) {
      EncodeNumber(m, m.symbols[s].first + 1, s, 0);
      continue;
    }
    EncodeNumber(m, 0, s, 0);
    int32_t r = 0;
    while (s + r + 1 < 256 && m.symbols[s + r + 1].first < 0) ++r;
    EncodeNumber(m, r, 0, 0);
    s += r;
  }
  int32_t flag = 0;
  for (int32_t j = 0; j < n; ++j) {
    int32_t e = positions[j];
    if (e < 0) {
      flag = 1;
      continue;
    }
    EncodeNumber(m, e, m.symbolBuffer[j], flag);
    flag = 0;
  }
}
