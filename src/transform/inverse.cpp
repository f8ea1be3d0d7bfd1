// SPDX-License-Identifier: MIT
// The inverse transform: gives back a block's bytes by walking the rows of its transformed block.
// The link array (the decoder's position array), the spare buffer (the symbol buffer, idle when
// unpacking) and the transformed block, dead once linked, hold the bytes, the chunk links and the
// segment table of the chained walk; the bytes come out in whichever of them the walk leaves
// free. A large block's chained walk may run on several threads: they count and link ranges of
// rows, then run lanes each over the segments not yet taken. Relies on the byte counts of
// byte_counts.h.
#include "transform/inverse.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "transform/byte_counts.h"

namespace {

constexpr int kMaxLanes = 64;          // walks that run at once in the chained walk
constexpr int32_t kChunk = 1 << 12;    // bytes of one output chunk of a lane
constexpr int32_t kMinChained = 1 << 18;
constexpr int32_t kMaxSegments = 1 << 16;
constexpr int32_t kMaxParts = 16;      // threads that may share one chained walk
constexpr int32_t kSegmentBatch = 16;  // segments a thread takes for its lanes at a time
constexpr int32_t kLinkRanges = 32;    // ranges of rows a shared walk counts and links apart
// A shared walk's counts per range, kept in the spare bytes until the chunks take them.
constexpr int32_t kRangeCountBytes = kLinkRanges * 256 * static_cast<int32_t>(sizeof(int32_t)) + 4;
// Packed words keep a row in bits 8 up: rows and the chained walk's stop marks (n to
// n + segments) must stay below 2^24.
constexpr int32_t kMaxPacked = (1 << 24) - kMaxSegments - 1;

// Lanes of the chained walk. Links that a large last-level cache holds (4 MiB rows, 16 MiB of
// links) are walked fastest by few lanes, and links in main memory by many: measured on the
// lanes' own loop, 16 lanes walk 4 MiB of C in 0.6x the time of 64, and 64 walk 64 MiB in 0.5x
// the time of 16.
inline int32_t LanesFor(int32_t n) { return n <= (1 << 22) ? 16 : kMaxLanes; }
// Segments of the chained walk: one head every 256 rows, at most kMaxSegments.
inline int32_t SegmentCount(int32_t n) { return std::min(n >> 8, kMaxSegments); }
// Chunks a chained walk of n rows in parts (threads) may fill: every lane ends in a part-filled
// chunk.
inline int32_t ChunksNeeded(int32_t n, int32_t parts) {
  return (n - 1) / kChunk + parts * kMaxLanes + 1;
}

struct Segment {
  uint32_t word;        // the link word of the head row, whose place its mark takes
  uint32_t stop;        // the mark the segment's walk stopped at, less n
  int32_t firstChunk;   // where its bytes begin and end in the lane's chunks
  int32_t firstOffset;
  int32_t lastChunk;
  int32_t lastOffset;
};

// Bytes of the chained walk's tables (the next chunk of every chunk, then the segments) at the
// start of the dead transformed block, with room to align them.
inline int32_t TableBytes(int32_t n, int32_t parts) {
  return static_cast<int32_t>(sizeof(int32_t)) * ChunksNeeded(n, parts) +
         static_cast<int32_t>(sizeof(Segment)) * SegmentCount(n) + 4;
}

// Whether the spare bytes and the dead text hold the chunks and tables of a walk in parts.
inline bool PoolHolds(int32_t n, int32_t spareBytes, int32_t parts) {
  return spareBytes / kChunk + (n - TableBytes(n, parts)) / kChunk >= ChunksNeeded(n, parts);
}

// Gives every row but the primary one its link to the row of the next position, as store(j, row,
// byte) writes it; the primary row is left to the caller. Four rows at a time: their counts are
// read before any is written back, each raised by the rows of the same byte in front of it within
// the four, so that along a run of one byte only every fourth row waits for a count stored just
// before.
template <class Store>
__attribute__((always_inline)) inline void LinkRange(const uint8_t* text, int32_t from, int32_t to,
                                                     int32_t* count, Store store) {
  {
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
      store(j, v0, c0);
      store(j + 1, v1, c1);
      store(j + 2, v2, c2);
      store(j + 3, v3, c3);
    }
    for (; j < to; ++j) {
      uint8_t c = text[j];
      store(j, count[c]++, c);
    }
  }
}

// The same for the rows [from, to) but the primary one.
template <class Store>
void LinkRows(const uint8_t* text, int32_t from, int32_t to, int32_t primary, int32_t* count,
              Store store) {
  if (primary < from || primary >= to) return LinkRange(text, from, to, count, store);
  LinkRange(text, from, primary, count, store);
  LinkRange(text, primary + 1, to, count, store);
}

// The rows of a shared walk cut into ranges that the caller and its helpers count, and then link
// from each range's own first free rows: the links are those of one thread.
struct SharedLinks {
  static constexpr int32_t kRanges = kLinkRanges;
  const uint8_t* text;
  int32_t n;
  int32_t primary;
  bool packed;  // the link words hold the row and the symbol, or the row alone
  uint32_t* words;
  int32_t (*counts)[256];  // per range: its byte counts, then its first free row of each byte
  bool linking = false;  // the second pass
  std::atomic<int32_t> next{0};  // the first range no thread has taken in this pass

  int32_t From(int32_t r) const { return static_cast<int32_t>(int64_t{n} * r / kRanges); }
  void Range(int32_t r) {
    const int32_t from = From(r), to = From(r + 1);
    if (!linking) return CountBytes(text + from, to - from, counts[r]);
    uint32_t* w = words;
    if (packed) {
      return LinkRows(text, from, to, primary, counts[r], [w](int32_t j, int32_t row, uint8_t c) {
        w[j] = static_cast<uint32_t>(row) << 8 | c;
      });
    }
    LinkRows(text, from, to, primary, counts[r],
             [w](int32_t j, int32_t row, uint8_t) { w[j] = static_cast<uint32_t>(row); });
  }
  static void Part(void* opaque) {
    SharedLinks& links = *static_cast<SharedLinks*>(opaque);
    for (int32_t r; (r = links.next.fetch_add(1, std::memory_order_relaxed)) < kRanges;) {
      links.Range(r);
    }
  }
  // One pass over every range, on the helpers as well.
  void Pass(const WalkHelpers& helpers, int32_t parts) {
    next.store(0);
    helpers.offer(helpers.opaque, Part, this, parts - 1);
    Part(this);
    helpers.withdraw(helpers.opaque);
  }
  // The block's byte counts in count.
  void Count(const WalkHelpers& helpers, int32_t parts, int32_t* count) {
    Pass(helpers, parts);
    for (int32_t c = 0; c < 256; ++c) {
      count[c] = 0;
      for (int32_t r = 0; r < kRanges; ++r) count[c] += counts[r][c];
    }
  }
  // Links every row but the primary one from the next free row of each byte (count), as
  // LinkRows does in one pass.
  void Link(const WalkHelpers& helpers, int32_t parts, const int32_t* count) {
    const uint8_t first = text[primary];
    int32_t free[256];
    std::copy(count, count + 256, free);
    for (int32_t r = 0; r < kRanges; ++r) {
      const bool holdsPrimary = From(r) <= primary && primary < From(r + 1);
      for (int32_t c = 0; c < 256; ++c) {
        const int32_t rows = counts[r][c] - (holdsPrimary && c == first ? 1 : 0);
        counts[r][c] = free[c];
        free[c] += rows;
      }
    }
    linking = true;
    Pass(helpers, parts);
  }
};

// Link words of the chained walk. A word whose row is n or more marks a row where a walk stops:
// n for the primary row (the end of the block), n + 1 + c for the head of chain c.
struct PackedWords {  // the row in bits 8 up, the row's symbol in bits 0-7
  static uint32_t Row(uint32_t e) { return e >> 8; }
  static uint32_t Mark(uint32_t row) { return row << 8; }
  uint8_t Symbol(uint32_t e) const { return static_cast<uint8_t>(e); }
};

// Wide words hold only the row. The row of the next position lies in the group of the rows
// that the current row's symbol links to, so the symbol is the byte whose group holds the row.
struct WideWords {
  static constexpr int kCells = 1 << 12;
  uint32_t groupStart[257];  // first row of the g-th non-empty group; n after the last
  uint8_t groupSymbol[256];
  uint8_t cellGroup[kCells];  // the group that holds the first row of each cell of rows
  int shift;                  // a cell is 2^shift rows

  // From the first rows of the byte groups (first[c], for blocks of n rows).
  WideWords(const int32_t* first, int32_t n) {
    int groups = 0;
    for (int c = 0; c < 256; ++c) {
      int32_t end = c < 255 ? first[c + 1] : n;
      if (end > first[c]) {
        groupStart[groups] = static_cast<uint32_t>(first[c]);
        groupSymbol[groups++] = static_cast<uint8_t>(c);
      }
    }
    groupStart[groups] = static_cast<uint32_t>(n);
    for (shift = 0; ((n - 1) >> shift) >= kCells;) ++shift;
    for (int cell = 0, g = 0; cell < kCells; ++cell) {
      uint32_t row = static_cast<uint32_t>(cell) << shift;
      while (g + 1 < groups && groupStart[g + 1] <= row) ++g;
      cellGroup[cell] = static_cast<uint8_t>(g);
    }
  }
  static uint32_t Row(uint32_t e) { return e; }
  static uint32_t Mark(uint32_t row) { return row; }
  // Most cells lie inside one group: the loop then runs no step.
  uint8_t Symbol(uint32_t row) const {
    uint32_t g = cellGroup[row >> shift];
    while (groupStart[g + 1] <= row) ++g;
    return groupSymbol[g];
  }
};

// One walk over the links: a single random access per byte. The primary row links to the
// start, so a damaged block's walk stays inside the block; false when the walk reaches the
// primary row early, which only a damaged block does.
template <class Words>
bool WalkOne(int32_t n, int32_t primary, int32_t start, const uint32_t* link, const Words& words,
             uint8_t* out) {
  uint32_t k = static_cast<uint32_t>(start);
  for (int32_t left = n - 1; left > 0; --left) {
    if (k == static_cast<uint32_t>(primary)) return false;
    uint32_t e = link[k];
    *out++ = words.Symbol(e);
    k = Words::Row(e);
  }
  return true;
}

struct Lane {
  uint32_t row;   // the row to visit next
  uint32_t seg;   // the segment being walked
  uint8_t* out;   // the next byte of the chunk, and the chunk's end
  uint8_t* end;
  int32_t chunk;  // the chunk being filled
};

// The lanes' chunks of output, spare bytes first, then the dead transformed block after the
// tables; each lane's chunks are linked in the order it filled them. The segment table comes
// after the chunk links.
class ChunkPool {
 public:
  ChunkPool(uint8_t* spare, int32_t spareBytes, uint8_t* text, int32_t n, int32_t parts)
      : spare_(spare), spareChunks_(spareBytes / kChunk) {
    const int32_t needed = ChunksNeeded(n, parts);
    limit_ = std::min(needed, spareChunks_ + (n - TableBytes(n, parts)) / kChunk);
    uintptr_t at = (reinterpret_cast<uintptr_t>(text) + 3) & ~uintptr_t{3};
    next_ = reinterpret_cast<int32_t*>(at);
    segments = reinterpret_cast<Segment*>(next_ + needed);
    tail_ = text + TableBytes(n, parts);
  }
  uint8_t* At(int32_t c) const {
    return c < spareChunks_ ? spare_ + static_cast<size_t>(c) * kChunk
                            : tail_ + static_cast<size_t>(c - spareChunks_) * kChunk;
  }
  // Gives the lane a new chunk after its present one. False when every chunk that a whole
  // block can need is used, which only a damaged block's walk gets to. Lanes on other threads
  // may take chunks at the same time when the pool is shared; a pool of one thread takes them
  // with plain loads and stores.
  template <bool kShared>
  bool Extend(Lane& ln) {
    int32_t c = kShared ? used_.fetch_add(1, std::memory_order_relaxed)
                        : used_.load(std::memory_order_relaxed);
    if (!kShared) used_.store(c + 1, std::memory_order_relaxed);
    if (c >= limit_) return false;
    next_[c] = -1;
    if (ln.chunk >= 0) next_[ln.chunk] = c;
    ln.chunk = c;
    ln.out = At(c);
    ln.end = ln.out + kChunk;
    return true;
  }
  // Copies a segment's bytes to out + written, advancing written; false when they would pass
  // out + limit.
  bool Write(const Segment& seg, uint8_t* out, int64_t& written, int64_t limit) const {
    int32_t c = seg.firstChunk, from = seg.firstOffset;
    for (;; c = next_[c], from = 0) {
      int32_t to = c == seg.lastChunk ? seg.lastOffset : kChunk;
      // SAFETY: the links hold 4 (n + 1) bytes, of which n are the output.
      if (written + (to - from) > limit) return false;
      std::memcpy(out + written, At(c) + from, static_cast<size_t>(to - from));
      written += to - from;
      if (c == seg.lastChunk) return true;
    }
  }
  Segment* segments;

 private:
  uint8_t* spare_;
  int32_t spareChunks_;
  int32_t limit_;  // chunks that a whole block can need, or fewer when the pool is short
  std::atomic<int32_t> used_{0};
  int32_t* next_;
  uint8_t* tail_;
};

// What the lanes of a chained walk share, on however many threads they run: the links (read
// only while the lanes run), the chunk pool, and the segments, each taken by one lane.
template <class Words, bool kShared>
struct ChainWalk {
  uint32_t n;
  const uint32_t* link;
  const Words* words;
  ChunkPool* pool;
  Segment* seg;
  int32_t segments;
  int32_t lanes;                        // of each thread
  std::atomic<int32_t> nextSegment{0};  // the first segment no thread has taken
  std::atomic<bool> failed{false};      // the pool ran out: the block is damaged

  // The first of kSegmentBatch segments that no other thread has taken.
  int32_t TakeSegments() {
    if (kShared) return nextSegment.fetch_add(kSegmentBatch, std::memory_order_relaxed);
    int32_t first = nextSegment.load(std::memory_order_relaxed);
    nextSegment.store(first + kSegmentBatch, std::memory_order_relaxed);
    return first;
  }
};

enum SegmentStart { kStarted, kNoneLeft, kPoolOut };

// Runs lanes over the segments that no lane has taken yet, round robin, until none is left; a
// lane that reaches a marked row ends its segment there and takes the next one. Inlined, as is
// WalkChains, into the caller's walk: called apart, the lanes' loop walked 2^24 rows of wide words
// about 20% slower.
template <class Words, bool kShared>
__attribute__((always_inline)) inline void WalkLanes(ChainWalk<Words, kShared>& w) {
  const uint32_t un = w.n;
  const uint32_t* link = w.link;
  // A copy of this thread's own, which the bytes stored through the lanes cannot alias: its
  // fields stay in registers (through the caller's object, one thread's walk of 2^24 rows of
  // wide words took about 15% longer).
  const Words words = *w.words;
  ChunkPool& pool = *w.pool;
  Segment* seg = w.seg;
  int32_t taken = 0, takenEnd = 0;  // this thread's segments not yet begun
  // Starts the next segment in the lane: its head's byte, then the row it links to.
  auto begin = [&](Lane& ln) {
    if (taken == takenEnd) {
      taken = w.TakeSegments();
      takenEnd = std::min(taken + kSegmentBatch, w.segments);
    }
    if (taken >= takenEnd) return kNoneLeft;
    const int32_t s = taken++;
    if (ln.out == ln.end && !pool.template Extend<kShared>(ln)) return kPoolOut;
    Segment& sg = seg[s];
    ln.seg = static_cast<uint32_t>(s);
    sg.firstChunk = ln.chunk;
    sg.firstOffset = static_cast<int32_t>(kChunk - (ln.end - ln.out));
    *ln.out++ = words.Symbol(sg.word);
    ln.row = Words::Row(sg.word);
    return kStarted;
  };
  Lane lanes[kMaxLanes];
  int32_t running = 0;
  for (SegmentStart started = kStarted; running < w.lanes && started == kStarted;) {
    Lane& ln = lanes[running];
    ln = Lane{0, 0, nullptr, nullptr, -1};
    started = begin(ln);
    if (started == kPoolOut) return w.failed.store(true);
    if (started == kStarted) ++running;
  }
  while (running > 0) {
    for (int32_t i = 0; i < running;) {
      Lane& ln = lanes[i];
      uint32_t e = link[ln.row];
      uint32_t row = Words::Row(e);
      if (row >= un) {
        Segment& sg = seg[ln.seg];
        sg.stop = row - un;
        sg.lastChunk = ln.chunk;
        sg.lastOffset = static_cast<int32_t>(kChunk - (ln.end - ln.out));
        const SegmentStart started = begin(ln);
        if (started == kPoolOut) return w.failed.store(true);
        if (started == kNoneLeft) {
          ln = lanes[--running];
          continue;
        }
        __builtin_prefetch(link + ln.row);
        ++i;
        continue;
      }
      if (ln.out == ln.end && !pool.template Extend<kShared>(ln)) return w.failed.store(true);
      *ln.out++ = words.Symbol(e);
      ln.row = row;
      // The load of this lane's next row comes a whole round later: start it now.
      __builtin_prefetch(link + row);
      ++i;
    }
  }
}

template <class Words>
void WalkLanesPart(void* walk) {
  WalkLanes(*static_cast<ChainWalk<Words, true>*>(walk));
}

// The walk is one long chain of dependent loads, bound by memory latency. This walk cuts the
// block's cycle at heads spread over the rows (the first at the start row): each head's word is
// kept in its segment and replaced by the segment's mark. LanesFor(n) lanes walk segments at
// once, so that their loads overlap; a lane runs from a head until it reaches a marked row
// (another head, or the primary row, which ends the block) and then takes the next segment not
// yet walked, so that nearly all lanes stay busy to the end. Up to parts - 1 helper threads run
// lanes of their own beside the caller's. Each lane's bytes go to chunks of the pool; then the
// segments are copied in order, each followed by the one whose head it reached, into the link
// array, dead by then, after the first byte. As every row is walked at most once, a damaged
// block too fills at most n - 1 bytes.
// Needs n >= 2^18, rows and marks that fit the words, and the pool that ChooseWalk asks for
// (PoolHolds for parts).
template <bool kShared, class Words>
__attribute__((always_inline)) inline bool WalkChains(int32_t n, int32_t primary, int32_t start,
                                                      uint32_t* link, const Words& words,
                                                      ChunkPool& pool, const WalkHelpers* helpers,
                                                      int32_t parts) {
  const uint32_t un = static_cast<uint32_t>(n);
  const int32_t heads = SegmentCount(n);
  Segment* seg = pool.segments;
  link[primary] = Words::Mark(un);
  int32_t segments = 0;
  for (int32_t i = 0; i < heads; ++i) {
    uint32_t r = i == 0 ? static_cast<uint32_t>(start)
                        : static_cast<uint32_t>(static_cast<int64_t>(i) * n / heads);
    uint32_t e = link[r];
    if (Words::Row(e) >= un) {  // the primary row, the start or a repeat
      if (i == 0) return false;  // the walk would end at once
      continue;
    }
    link[r] = Words::Mark(un + 1 + static_cast<uint32_t>(segments));
    seg[segments++].word = e;
  }
  ChainWalk<Words, kShared> w{un, link, &words, &pool, seg, segments, LanesFor(n)};
  if (kShared) helpers->offer(helpers->opaque, WalkLanesPart<Words>, &w, parts - 1);
  WalkLanes(w);
  if (kShared) helpers->withdraw(helpers->opaque);
  if (w.failed.load()) return false;
  // Stitch: from the start's segment, follow each stop mark to the segment headed there. On a
  // damaged block the start's cycle misses rows, so fewer than n - 1 bytes come out.
  uint8_t* out = reinterpret_cast<uint8_t*>(link) + 1;
  int64_t written = 0;
  for (int32_t s = 0, k = 0; k < segments; ++k) {
    if (!pool.Write(seg[s], out, written, n - 1)) return false;
    if (seg[s].stop == 0) break;
    s = static_cast<int32_t>(seg[s].stop) - 1;
  }
  return written == n - 1;
}

// Threads that may share the chained walk of n rows: as many as the pool holds the part-filled
// chunks of, 1 without helpers, below kMinSharedWalk rows or without room for the range counts.
int32_t SharedParts(int32_t n, int32_t spareBytes, const WalkHelpers* helpers) {
  if (helpers == nullptr || n < kMinSharedWalk || spareBytes < kRangeCountBytes) return 1;
  int32_t parts = kMaxParts;
  while (parts > 1 && !PoolHolds(n, spareBytes, parts)) --parts;
  return parts;
}

// The inverse transform with the walk kind settled: kShared for a chained walk in parts > 1
// threads, whose rows are counted and linked on the helpers too. Apart, so that the walk of one
// thread stays the loop it was.
template <bool kShared>
bool Undo(int32_t* count, uint8_t* text, int32_t n, int32_t primary, int32_t* links,
          uint8_t* spare, int32_t spareBytes, WalkKind kind, const uint8_t** output,
          const WalkHelpers* helpers, int32_t parts) {
  uint32_t* words = reinterpret_cast<uint32_t*>(links);
  const bool packed = kind == kWalkPacked || kind == kWalkChains;
  uintptr_t counts = (reinterpret_cast<uintptr_t>(spare) + 3) & ~uintptr_t{3};
  SharedLinks shared{text, n, primary, packed, words, reinterpret_cast<int32_t(*)[256]>(counts)};
  if constexpr (kShared) {
    shared.Count(*helpers, parts, count);
  } else {
    CountBytes(text, n, count);
  }
  int32_t total = n;
  for (int32_t c = 255; c >= 0; --c) {
    total -= count[c];
    count[c] = total;
  }
  // The primary index holds the block's first byte and takes the first row of its group.
  uint8_t first = text[primary];
  auto link = [&](auto store) {
    if constexpr (kShared) {
      shared.Link(*helpers, parts, count);
    } else {
      LinkRows(text, 0, n, primary, count, store);
    }
  };
  if (!packed) {
    WideWords wide(count, n);
    int32_t start = count[first]++;
    link([words](int32_t j, int32_t row, uint8_t) { words[j] = static_cast<uint32_t>(row); });
    // The transformed block is dead now: the links and the groups give its bytes.
    if (kind == kWalkPlain) {
      words[primary] = static_cast<uint32_t>(start);
      text[0] = first;
      *output = text;
      return WalkOne(n, primary, start, words, wide, text + 1);
    }
    ChunkPool pool(spare, spareBytes, text, n, parts);
    if (!WalkChains<kShared>(n, primary, start, words, wide, pool, helpers, parts)) return false;
  } else {
    int32_t start = count[first]++;
    link([words](int32_t j, int32_t row, uint8_t c) {
      words[j] = static_cast<uint32_t>(row) << 8 | c;
    });
    // The transformed block is dead now: its bytes are in the link words.
    if (kind == kWalkPacked) {
      words[primary] = static_cast<uint32_t>(start) << 8 | first;
      text[0] = first;
      *output = text;
      return WalkOne(n, primary, start, words, PackedWords{}, text + 1);
    }
    ChunkPool pool(spare, spareBytes, text, n, parts);
    if (!WalkChains<kShared>(n, primary, start, words, PackedWords{}, pool, helpers, parts)) return false;
  }
  uint8_t* out = reinterpret_cast<uint8_t*>(links);
  out[0] = first;
  *output = out;
  return true;
}

}  // namespace

bool InverseWalk::UndoTransform(uint8_t* text, int32_t n, int32_t primary, int32_t* links,
                                uint8_t* spare, int32_t spareBytes, WalkKind kind,
                                const uint8_t** output, const WalkHelpers* helpers) {
  // A walk that the block or the pool does not allow gives way to the one that they do.
  WalkKind best = ChooseWalk(n, spareBytes);
  if (kind == kWalkChains && best != kWalkChains) kind = best;
  if (kind == kWalkWideChains && best != kWalkChains && best != kWalkWideChains) kind = best;
  if (kind == kWalkPacked && n >= (1 << 24)) kind = kWalkPlain;
  const bool chained = kind == kWalkChains || kind == kWalkWideChains;
  const int32_t parts = chained ? SharedParts(n, spareBytes, helpers) : 1;
  if (parts > 1) {
    return Undo<true>(count, text, n, primary, links, spare, spareBytes, kind, output, helpers,
                      parts);
  }
  return Undo<false>(count, text, n, primary, links, spare, spareBytes, kind, output, nullptr, 1);
}

WalkKind ChooseWalk(int32_t n, int32_t spareBytes) {
  bool chained = n >= kMinChained && PoolHolds(n, spareBytes, 1);
  if (chained) return n <= kMaxPacked ? kWalkChains : kWalkWideChains;
  return n < (1 << 24) ? kWalkPacked : kWalkPlain;
}
