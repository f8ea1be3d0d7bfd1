// The inverse transform: writes a block's bytes by walking the rows of its transformed block.
// The link array (the decoder's position array), the spare buffer (the symbol buffer, idle when
// unpacking) and the transformed block, dead once linked, hold the bytes of the chained walk; the
// bytes come out in whichever of them the walk leaves free. Relies on nothing but the standard
// library.
#include "transform/inverse.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kMark = 0x80000000u;  // packed link word: a row where a chain segment begins
constexpr int kChains = InverseWalk::kChains;
constexpr int32_t kChunk = 1 << 12;      // bytes of one output chunk of a chain

}  // namespace

// Gives every row but the primary one its link, packed with the row's symbol: the row of the
// next position in bits 8 up, the symbol in bits 0-7. The primary row links to the start, so a
// damaged block's walk stays inside the block.
inline void InverseWalk::LinkPacked(const uint8_t* text, int32_t n, int32_t primary, int32_t start, uint32_t* link) {
  // Four rows at a time: their counts are read before any is written back, each raised by the
  // rows of the same byte in front of it within the four, so that along a run of one byte only
  // every fourth row waits for a count stored just before.
  auto linkRows = [&](int32_t from, int32_t to) {
    int32_t j = from;
    for (; j + 4 <= to; j += 4) {
      const uint8_t c0 = text[j], c1 = text[j + 1], c2 = text[j + 2], c3 = text[j + 3];
      const int32_t v0 = count[c0];
      const int32_t v1 = count[c1] + (c1 == c0);
      const int32_t v2 = count[c2] + (c2 == c0) + (c2 == c1);
      const int32_t v3 = count[c3] + (c3 == c0) + (c3 == c1) + (c3 == c2);
      // In row order, so that the last row of a byte leaves its count.
      count[c0] = v0 + 1;
      count[c1] = v1 + 1;
      count[c2] = v2 + 1;
      count[c3] = v3 + 1;
      link[j] = (static_cast<uint32_t>(v0) << 8) | c0;
      link[j + 1] = (static_cast<uint32_t>(v1) << 8) | c1;
      link[j + 2] = (static_cast<uint32_t>(v2) << 8) | c2;
      link[j + 3] = (static_cast<uint32_t>(v3) << 8) | c3;
    }
    for (; j < to; ++j) {
      uint8_t c = text[j];
      link[j] = (static_cast<uint32_t>(count[c]++) << 8) | c;
    }
  };
  linkRows(0, primary);
  linkRows(primary + 1, n);
  link[primary] = (static_cast<uint32_t>(start) << 8) | text[primary];
}

// One walk over packed links: a single random access per byte. False when the walk reaches the
// primary row early, which only a damaged block can make it do.
inline bool InverseWalk::WalkPacked(int32_t n, int32_t primary, int32_t start, const uint32_t* link,
                             uint8_t* out) {
  uint32_t k = static_cast<uint32_t>(start);
  for (int32_t left = n - 1; left > 0; --left) {
    if (k == static_cast<uint32_t>(primary)) return false;
    uint32_t e = link[k];
    *out++ = static_cast<uint8_t>(e & 0xFF);
    k = e >> 8;
  }
  return true;
}

// The same walk for blocks too long for packed words: links and symbols apart.
inline bool InverseWalk::WalkPlain(const uint8_t* text, int32_t n, int32_t primary, int32_t start,
                            int32_t* link, uint8_t* out) {
  for (int32_t j = 0; j < primary; ++j) link[j] = count[text[j]]++;
  for (int32_t j = primary + 1; j < n; ++j) link[j] = count[text[j]]++;
  link[primary] = start;
  int32_t k = start;
  for (int32_t left = n - 1; left > 0; --left) {
    if (k == primary) return false;
    *out++ = text[k];
    k = link[k];
  }
  return true;
}

// The walk is one long chain of dependent loads, bound by memory latency. This walk starts
// kChains chains at once, the first at the start row and the others at rows spread over the
// block, each marked as a segment head. Every chain runs until it reaches a marked row (another
// chain's head, or the primary row, which ends the block); their loads overlap. Each chain's
// bytes go to chunks of the pool; then the segments are written in order, each followed by the
// one whose head its chain reached, into the link array, dead by then, after the first byte.
// Needs 2^18 <= n < 2^23 and pool chunks as ChooseWalk says; a pool that runs out ends the walk
// as a failure.
inline bool InverseWalk::WalkChains(int32_t n, int32_t primary, int32_t start, uint32_t* link,
                             uint8_t* pool, int32_t poolBytes, uint8_t* poolTail) {
  const int32_t poolChunks = poolBytes / kChunk;
  const int32_t allChunks = std::min(poolChunks + n / kChunk, kMaxChunks);
  int32_t* chunkNext = this->chunkNext;  // in locals: the walk's stores go through byte pointers
  int32_t* chunkFill = this->chunkFill;
  int32_t nextFree = 0;
  auto chunkAt = [&](int32_t c) {
    return c < poolChunks ? pool + static_cast<size_t>(c) * kChunk
                          : poolTail + static_cast<size_t>(c - poolChunks) * kChunk;
  };
  // False when the pool has no chunk left, which the caller's sizing rules out.
  auto newChunk = [&](Chain& ch) {
    if (nextFree == allChunks) return false;
    int32_t c = nextFree++;
    chunkNext[c] = -1;
    chunkFill[c] = 0;
    if (ch.chunk >= 0) {
      chunkFill[ch.chunk] = static_cast<int32_t>(kChunk - (ch.end - ch.out));
      chunkNext[ch.chunk] = c;
    } else {
      ch.first = c;
    }
    ch.chunk = c;
    ch.out = chunkAt(c);
    ch.end = ch.out + kChunk;
    return true;
  };

  Chain chains[kChains];
  int32_t started = 0;
  link[primary] |= kMark;
  for (int i = 0; i < kChains; ++i) {
    uint32_t r = i == 0 ? static_cast<uint32_t>(start)
                        : static_cast<uint32_t>(static_cast<int64_t>(i) * n / kChains);
    if (i > 0 && (link[r] & kMark)) continue;  // the primary row, the start or a repeat
    link[r] |= kMark;
    Chain& ch = chains[started++];
    ch = Chain{r, r, -1, -1, nullptr, nullptr, true};
    if (!newChunk(ch)) return false;
  }
  // Round robin over the running chains; a chain that reaches a marked row stops there.
  int32_t running = started;
  Chain* live[kChains];
  for (int32_t i = 0; i < started; ++i) live[i] = &chains[i];
  while (running > 0) {
    for (int32_t i = 0; i < running;) {
      Chain& ch = *live[i];
      uint32_t e = link[ch.row];
      if ((e & kMark) && !ch.atHead) {
        chunkFill[ch.chunk] = static_cast<int32_t>(kChunk - (ch.end - ch.out));
        live[i] = live[--running];
        continue;
      }
      ch.atHead = false;
      if (ch.out == ch.end && !newChunk(ch)) return false;
      *ch.out++ = static_cast<uint8_t>(e);
      ch.row = (e & ~kMark) >> 8;
      // The load of this chain's next row comes a whole round later: start it now.
      __builtin_prefetch(link + ch.row);
      ++i;
    }
  }
  // Stitch: from the start's chain, follow each stop row to the chain headed there.
  uint8_t* out = reinterpret_cast<uint8_t*>(link) + 1;
  int64_t written = 0;
  int32_t c = 0;
  for (int32_t segments = 0; segments < started; ++segments) {
    for (int32_t k = chains[c].first; k >= 0; k = chunkNext[k]) {
      // SAFETY: a damaged block's chains may hold more than n - 1 bytes in all; the links hold
      // 4 (n + 1) bytes, of which n are the output.
      if (written + chunkFill[k] > n - 1) return false;
      std::memmove(out + written, chunkAt(k), static_cast<size_t>(chunkFill[k]));
      written += chunkFill[k];
    }
    uint32_t stop = chains[c].row;
    if (stop == static_cast<uint32_t>(primary)) break;
    int32_t next = 0;
    while (next < started && chains[next].head != stop) ++next;
    if (next == started) break;
    c = next;
  }
  return written == n - 1;
}

bool InverseWalk::UndoTransform(uint8_t* text, int32_t n, int32_t primary, int32_t* links,
                                uint8_t* spare, int32_t spareBytes, WalkKind kind,
                                const uint8_t** output) {
  // Four tables take the bytes in turn, so that a run of one byte does not make every count
  // wait for the one before it.
  int32_t counts[4][256] = {};
  int32_t j = 0;
  for (; j + 4 <= n; j += 4) {
    ++counts[0][text[j]];
    ++counts[1][text[j + 1]];
    ++counts[2][text[j + 2]];
    ++counts[3][text[j + 3]];
  }
  for (; j < n; ++j) ++counts[0][text[j]];
  for (int32_t c = 0; c < 256; ++c) {
    count[c] = counts[0][c] + counts[1][c] + counts[2][c] + counts[3][c];
  }
  int32_t total = n;
  for (int32_t c = 255; c >= 0; --c) {
    total -= count[c];
    count[c] = total;
  }
  // The primary index holds the block's first byte and takes the first row of its group.
  uint8_t first = text[primary];
  int32_t start = count[first]++;
  if (kind == kWalkPlain) {
    // Links and symbols are both read to the end: the bytes go to the spare buffer.
    spare[0] = first;
    *output = spare;
    return WalkPlain(text, n, primary, start, links, spare + 1);
  }
  uint32_t* packed = reinterpret_cast<uint32_t*>(links);
  LinkPacked(text, n, primary, start, packed);
  // The transformed block is dead now: its bytes are in the link words.
  if (kind == kWalkPacked) {
    text[0] = first;
    *output = text;
    return WalkPacked(n, primary, start, packed, text + 1);
  }
  if (!WalkChains(n, primary, start, packed, spare, spareBytes, text)) return false;
  uint8_t* out = reinterpret_cast<uint8_t*>(links);
  out[0] = first;
  *output = out;
  return true;
}

WalkKind ChooseWalk(int32_t n, int32_t spareBytes) {
  if (n >= (1 << 23)) return kWalkPlain;
  if (n < (1 << 18) || spareBytes / kChunk + n / kChunk < (n - 1) / kChunk + kChains + 2) {
    return kWalkPacked;
  }
  return kWalkChains;
}
