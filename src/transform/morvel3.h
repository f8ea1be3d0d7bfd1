// SPDX-License-Identifier: MIT
// The forward block-sorting transform of one block: BlockSorter, which holds the sort's tables
// (bucket starts and cursors, key pool, repeat cache, anchors, budget) and whose routines are the
// sort driver (morvel3.cpp), the word quicksort (quicksort.cpp), the deep sort with anchors
// (deepsort.cpp), the partner walk indiana (help.cpp) and the repetition-aware pair sort
// (pairs.cpp). The fallback sort (fallback.h) computes the order when the budget runs out, or
// as soon as a large block spends it far faster than it sorts its peak positions.
// Relies on nothing outside the transform but the internal-check record of common/status.h.
//
// Stack: the deep sorts nest through the pair sort and the word quicksort at most 600 levels
// (kMaxDeepNesting, deepsort.cpp). One level is DeepSort (144 bytes of frame at -O3, x86-64),
// QuickSortWordPairs (80), QuickSortWords (32), SortWords (160 for each of its at most 17
// recursions in a level, which halve the range) and InsertSort (256): at most about 3.2 KB, so
// 600 levels take at most about 1.9 MB. Measured by painting a thread's stack, blocks of the
// corpus and a tar of it, the program binary, random halves repeated, a 1000-byte period and a
// Fibonacci word (4 and 16 MiB blocks) used at most 11.5 KB. A thread that sorts needs
// kSortStackBytes, twice the bound.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/status.h"
#include "transform/fallback.h"

constexpr int32_t kGuardSize = 4004;             // zero bytes in front of the block
// The stack a thread that sorts blocks needs (the deepest nesting the sort allows, with room).
constexpr size_t kSortStackBytes = size_t{4} << 20;

// Bytes of a text buffer for blocks of up to capacity bytes: the zero guard, the block and one
// spare byte after it (the sort writes a sentinel there). The block starts kGuardSize bytes in.
inline size_t TextBufferBytes(int32_t capacity) {
  return static_cast<size_t>(capacity) + kGuardSize + 1;
}
// Zeroes the guard of a text buffer of TextBufferBytes bytes and returns where its block starts.
// The whole guard is zeroed, also for blocks smaller than it: the sort reads every byte in front
// of the block as zero, and must never see memory that was never written.
inline uint8_t* PrepareTextBuffer(uint8_t* buffer) {
  std::memset(buffer, 0, kGuardSize);
  return buffer + kGuardSize;
}
// Entries of the anchor tables (deep sort) for blocks of up to capacity bytes.
inline size_t AnchorEntries(int32_t capacity) { return (static_cast<size_t>(capacity) + 127) >> 7; }

// Work units allowed per block byte by default; 0 sends every block that needs a deep sort to the
// fallback.
constexpr int32_t kDefaultWorkPerByte = 12;

// The early switch to the fallback (SortPeakPositions): for blocks of at least kPaceMinBlock
// bytes, the budget spent is checked each time another 1/kPaceChecks of the peak positions to
// sort is sorted, from the first 1/kPaceFirstCheck on; a block that has spent more than
// kPaceLimit times the budget's share for the positions sorted goes to the fallback then.
constexpr int32_t kPaceMinBlock = 1 << 20;
constexpr int64_t kPaceChecks = 64;
constexpr int64_t kPaceFirstCheck = 8;
constexpr double kPaceLimit = 1.5;

// The word quicksort's key pool, shared as a stack by nested calls.
constexpr int32_t kKeyPoolSize = 1 << 16;

// One record of the repeat cache (pairs.cpp): the bytes from top - extent to top + 3 equal those
// `distance` bytes below them, and which way the first difference below goes.
struct RepeatRecord {
  int32_t top;       // offset from the text start of a comparison word (may lie before the block)
  int32_t extent;    // bytes; 0 for an empty record
  int32_t distance;  // bytes, > 0 in a filled record
  uint32_t block;    // the block the record was made in; records of earlier blocks are empty
  uint8_t flag;      // 1: of two contexts that far apart, the one read higher sorts above
};

// The current block as the comparison sorts read it. Hot loops take one into a local, so that
// the text pointer stays in a register: a store into the sorter's tables could otherwise be
// taken to change the sorter's own copy, which would then be read again at every word.
struct BlockText {
  const uint8_t* textStart;
  // Comparison word at offset o from the text start: the four bytes text[o..o+3], little-endian.
  // Every byte in front of the text buffer reads as 0, as the zero guard continues there; o
  // must not exceed n - 3.
  uint32_t WordAt(int32_t o) const {
    if (o < -kGuardSize) return 0;
    uint32_t w;
    std::memcpy(&w, textStart + o, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap32(w);
#endif
    return w;
  }
  // Hints the cache to fetch the word at offset o. Any o is allowed: the address is formed as an
  // integer, and a prefetch never faults, so stale or out-of-block offsets cost nothing but time.
  void PrefetchWordAt(int32_t o) const {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(textStart) +
                                                     static_cast<uintptr_t>(static_cast<intptr_t>(o))));
  }
};

// The sort's state for one block at a time. The caller sets the buffers and options once; every
// table is rebuilt for each block.
struct BlockSorter {
  // Buffers, set by the owner: positionArray has capacity + 1 entries, scratch capacity bytes
  // (the run records of the repeat cache while a block is sorted, then the fallback's working
  // memory), anchorOffset and anchorRow AnchorEntries(capacity) entries.
  int32_t* positionArray = nullptr;
  uint8_t* scratch = nullptr;
  int32_t capacity = 0;
  uint8_t* anchorOffset = nullptr;   // K offsets within the stretches
  int32_t** anchorRow = nullptr;     // K rows, nullptr while a stretch has no anchor
  // Options: work units per byte, and every non-empty block to the fallback alone (for tests and
  // benchmarks).
  int32_t workPerByte = kDefaultWorkPerByte;
  bool forceFallback = false;
  // The first broken invariant, null while none.
  const InternalCheck* failure = nullptr;

  // State of the current block, shared by the comparison sorts.
  uint8_t* textStart = nullptr;  // text[0] of the current block
  int32_t blockLength = 0;       // n
  int32_t primaryIndex = 0;      // row of position n - 1
  int32_t currentBucket = 0;     // bucket being sorted
  // Work budget of the comparison sorts for one block. The deep sorts spend it (about one unit
  // per comparison word read); when it is used up, or the nesting of deep sorts grows too deep,
  // they set sortAborted and return at once, and the block's order is computed by
  // FallbackSuffixSort. The bucket loop also sets it when a large block spends the budget
  // too fast (the pace check, SortPeakPositions).
  bool sortAborted = false;
  bool switchedEarly = false;    // sortAborted by the pace check, before the budget ran out
  int64_t sortWorkLeft = 0;
  int32_t anchorCount = 0;       // K
  bool anchorsAllocated = false; // the anchor tables are cleared and in use for this block
  int32_t deepNesting = 0;       // DeepSort calls now running
  int32_t keyPoolTop = 0;
  uint32_t currentBlock = 0;     // stamp of the repeat records of this block
  int32_t r[65537];              // first row of every bucket; r[65536] = n
  int32_t bucketCursor[65536];   // one past the last peak row of every bucket while sorting
  int32_t symbolCursor[256];     // next free row from the bottom of every group (final pass)
  uint32_t keyPool[kKeyPoolSize];
  // Scratch rows and words of one keyed partition pass (no pass nests in another).
  int32_t scratchRows[kKeyPoolSize];
  uint32_t scratchKeys[kKeyPoolSize];
  RepeatRecord cache[1 << 12];   // the repeat cache, one record per slot of a distance hash
  // The run records of the current block, in the scratch (free until the fallback runs):
  // 2^runSlotBits records, cleared when the first long run of the block is found; none while
  // runSlotBits is 0.
  RepeatRecord* runSlots = nullptr;
  int32_t runSlotBits = 0;

  // Sorts the block text[0..n-1] (1 <= n <= capacity; kGuardSize zero bytes in front, a spare
  // byte after) and hands its transformed block to emit(symbol) row by row; afterSort() runs
  // between the sort and the final pass. Sets primaryIndex. A broken invariant sets failure and
  // ends the final pass early.
  template <class Emit, class AfterSort>
  void TransformBlock(uint8_t* text, int32_t n, Emit& emit, AfterSort afterSort);

  BlockText Text() const { return BlockText{textStart}; }
  // Bucket number of position v (0 <= v < n): text[v - 1] + 256 * text[v], the guard giving
  // text[-1] = 0.
  int32_t BucketOf(int32_t v) const { return textStart[v - 1] | (textStart[v] << 8); }
  void SpendSortWork(int64_t units) {
    sortWorkLeft -= units;
    if (sortWorkLeft < 0) sortAborted = true;
  }

  // The sort driver's steps (morvel3.cpp): counts, bucket starts and cursors, the peak positions
  // in their buckets and their comparison sorts; the right-to-left induction pass; the final pass
  // (EmitRows) and the fallback's rows (EmitSuffixRows).
  void SortPeakPositions(uint8_t* text, int32_t n);
  void InduceRightToLeft(uint8_t* text, int32_t n);
  // The pace check of the bucket sorts: peak positions of the block, those in buckets sorted
  // so far, the count at which the next check runs, and the block's whole budget.
  struct PaceCheck {
    int64_t total = 0, sorted = 0, nextCheck = 0, step = 0, budget = 0;
  };
  PaceCheck StartPaceCheck(int32_t n) const;
  void CheckPace(PaceCheck& pace);
  template <class Emit> void EmitRows(uint8_t* text, int32_t n, Emit& emit);
  template <class Emit> void EmitSuffixRows(uint8_t* text, int32_t n, Emit& emit);

  // The word quicksort (quicksort.cpp). A comparison base is held as the signed offset from the
  // text start (the negated depth): the word of position v at base b is WordAt(b + v).
  // QuickSortWords sorts [first, last) of the position array (positions of one bucket that agree
  // on key bytes 0 .. depth - 4) into the final order. Writes only that range and, for ranges
  // that fit, words of its rows in the key pool.
  void QuickSortWords(int32_t* first, int32_t* last, int32_t base);
  // Returns the one of x, y, z whose word at base is the median (ties: see the tests).
  int32_t MedianOfThree(int32_t x, int32_t y, int32_t z, int32_t base) const;
  int CompareWords(int32_t x, int32_t y, int32_t base, int32_t words) const;
  void InsertSort(int32_t* first, int32_t* last, int32_t base, const uint32_t* words);
  void PartitionWords(int32_t* first, int32_t* last, int32_t base, uint32_t* keys, bool valid,
                      int32_t*& lt, int32_t*& gt);
  int32_t SharedWords(const int32_t* first, const int32_t* last, int32_t base,
                      int32_t maxWords) const;
  void SortWords(int32_t* first, int32_t* last, int32_t base, uint32_t* keys, bool valid);

  // The deep sort with anchors (deepsort.cpp). BeginDeepSort: block set-up before the bucket
  // sorts (no anchors in use, K = (n + 127) >> 7 stretches, the repeat cache emptied).
  // ReleaseAnchors: after the bucket sorts. AllocateAnchors: clears the K anchors for use.
  void BeginDeepSort(int32_t n);
  void ReleaseAnchors();
  bool AllocateAnchors();
  void FreeAnchors();
  // Sorts [first, last) (peak positions of the current bucket that agree on key bytes
  // 0 .. depth - 4) into the final order and anchors its positions. Sets sortAborted instead
  // when the budget runs out or nesting grows too deep; the range is then left in some
  // permutation.
  void DeepSort(int32_t* first, int32_t* last, int32_t base);
  // Partitions [first, last) against the word of position pivot + bytes (1 <= bytes <= 31), one
  // word per pass for ceil(bytes / 4) passes from base down. Returns the first row of the middle
  // part and stores the row after it in *end.
  int32_t* PartitionByWords(int32_t* first, int32_t* last, int32_t base, int32_t bytes,
                            int32_t pivot, int32_t** end);
  // A range of many positions whose first two positions agree far beyond the deep depth is a
  // long stretch repeated many times over: the callers send such a block to the fallback at once.
  bool RepeatsFar(const int32_t* first, const int32_t* last) const;
  bool RightPartnersAgree(int32_t* first, int32_t* last, int32_t t);
  bool AgreeFar(int32_t u, int32_t v) const;
  void SortDeepRange(int32_t* first, int32_t* last, int32_t base);

  // The partner walk (help.cpp): [first, last) sorts as the partners v - dist (-31 <= dist <= 31,
  // dist != 0), peak positions already in their final rows in one bucket, do; z: the row of one
  // partner. Rows in [unfinished, unfinishedEnd) are never taken as partners. Returns false,
  // after restoring the rows it touched, when it cannot find every partner.
  bool indiana(int32_t* first, int32_t* last, int32_t dist, int32_t* z, const int32_t* unfinished,
               const int32_t* unfinishedEnd);

  // The repetition-aware sort (pairs.cpp). ResetRepeatCache: records of earlier blocks no
  // longer count. QuickSortWordPairs: eight key bytes per partition level, ranges of at most 64
  // positions by insertion with CompareWithRepeats, which returns 1 when the context read from
  // offset x sorts above the one read from y, else 0, and updates the repeat cache.
  // StartRunRecords: clears the run records, about n / 32 of them for a block of n bytes; false
  // when the scratch is too small to hold more than the distance records.
  void ResetRepeatCache();
  void QuickSortWordPairs(int32_t* first, int32_t* last, int32_t base);
  int32_t CompareWithRepeats(int32_t x, int32_t y);
  RepeatRecord& SlotOf(int32_t distance);
  RepeatRecord* RunSlotOf(int32_t distance, int32_t offset);
  bool StartRunRecords();
  void RecordRun(const RepeatRecord& run, int32_t low);
  bool ReadThroughRuns(int32_t distance, int32_t& cur, const RepeatRecord*& known);
  void InsertByRepeats(int32_t* first, int32_t* last, int32_t base);
};

// The same sort and passes as the coder's, for 1 <= n <= sorter.capacity, text as for
// TransformBlock; writes the transformed block to out[0..n-1] (out must not alias the text
// buffer, the position array or the scratch) and returns the primary index.
int32_t BlockSortTransform(BlockSorter& sorter, uint8_t* text, int32_t n, uint8_t* out);

// Rows ahead of the one being read whose successor bytes are requested early: the passes read
// text[v + 1] at random, one row after another, and a block larger than the last-level cache
// pays a main-memory latency on nearly every row. A row not yet placed when its prefetch is
// issued wastes it, and in a block of 64 MiB many rows 32 ahead are not placed yet: 256 rows
// sort a 64 MiB tar of C headers in 0.9x the time of 32 (and 32 in 0.75x the time of 12);
// 4 MiB blocks take the same time with any of them.
constexpr int32_t kEmitAhead = 256;

template <class Emit>
void BlockSorter::EmitRows(uint8_t* text, int32_t n, Emit& emit) {
  int32_t* sa = positionArray;
  int32_t i = 0;
  for (int32_t cl = 0; cl < 256; ++cl) {
    if (QUEN_CHECK_FAILS(i == r[cl<<8], "void EncodeBlock( uchar *, int )", "morvel3", 145,
                         failure)) {
      return;
    }
    for (int32_t end = r[(cl + 1) << 8]; i < end; ++i) {
      // A row not yet placed holds a stale position: its prefetch is wasted but harmless.
      if (i + kEmitAhead < n) BlockText{text}.PrefetchWordAt(sa[i + kEmitAhead] + 1);
      int32_t v = sa[i];
      if (v + 1 == n) {
        primaryIndex = i;
        emit(text[0]);
        continue;
      }
      uint8_t s = text[v + 1];
      emit(s);
      if (i < symbolCursor[s]) sa[symbolCursor[s]++] = v + 1;
    }
  }
}

// The fallback's rows, emitted as the final pass does: row i holds position n - 1 - sa[i].
template <class Emit>
void BlockSorter::EmitSuffixRows(uint8_t* text, int32_t n, Emit& emit) {
  int32_t* sa = positionArray;
  for (int32_t i = 0; i < n; ++i) {
    int32_t v = n - 1 - sa[i];
    if (v == n - 1) {
      primaryIndex = i;
      emit(text[0]);
    } else {
      emit(text[v + 1]);
    }
  }
}

template <class Emit, class AfterSort>
void BlockSorter::TransformBlock(uint8_t* text, int32_t n, Emit& emit, AfterSort afterSort) {
  textStart = text;
  blockLength = n;
  bool fallback = forceFallback;
  if (!fallback) {
    SortPeakPositions(text, n);
    fallback = sortAborted;
  }
  afterSort();
  if (fallback) {
    FallbackSuffixSort(text, n, positionArray, scratch, static_cast<size_t>(capacity));
    EmitSuffixRows(text, n, emit);
    return;
  }
  InduceRightToLeft(text, n);
  EmitRows(text, n, emit);
}
