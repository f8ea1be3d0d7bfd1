// SPDX-License-Identifier: MIT
// QuickSortWordPairs and CompareWithRepeats with the repeat cache. A repeat record states that the
// bytes from top - extent to top + 3 equal those `distance` bytes below them, and which way the
// first difference below goes, so a comparison of two contexts that far apart inside the stretch
// is settled without reading it again. Relies on WordAt (zeros in front of the block) and on the
// work budget of morvel3.h.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "transform/morvel3.h"

namespace {

// The cache is indexed by distance: one record per slot, the slot chosen by a hash of the
// distance, so a comparison looks at one record whatever the number of repeats in the block.
constexpr int32_t kSlotBits = 12;
static_assert(sizeof(BlockSorter::cache) / sizeof(RepeatRecord) == (1u << kSlotBits),
              "one record per slot");
constexpr int32_t floorTop = -5;  // a comparison reads the higher context down to this offset at most

// Copies of a long stretch that differ here and there agree at one distance in many separate
// runs, and one record per distance keeps only one of them: a comparison in any other run read
// that run again. Runs of at least one window are also kept in run records, one per window of
// 1 KiB of the higher context's offset and per distance, each window of a run holding a copy of
// its record.
constexpr int32_t kWindowBits = 10;
constexpr int32_t kWindowBytes = 1 << kWindowBits;
constexpr int32_t kBytesPerRunSlot = 32;  // a block of n bytes gets at most n / 32 run records

uint32_t WindowOf(int32_t offset) { return static_cast<uint32_t>(offset) >> kWindowBits; }

// The lowest offset of the window of offset o (offsets may lie before the block).
int32_t WindowLow(int32_t o) {
  return o - static_cast<int32_t>(static_cast<uint32_t>(o) & (kWindowBytes - 1));
}

}  // namespace

inline RepeatRecord& BlockSorter::SlotOf(int32_t distance) {
  uint32_t h = static_cast<uint32_t>(distance) * 0x9E3779B1u;
  return cache[h >> (32 - kSlotBits)];
}

inline RepeatRecord* BlockSorter::RunSlotOf(int32_t distance, int32_t offset) {
  uint32_t h = static_cast<uint32_t>(distance) * 0x9E3779B1u ^ WindowOf(offset) * 0x85EBCA77u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  return &runSlots[h >> (32 - runSlotBits)];
}

// Pair key: the word at base, then the word four bytes lower.
static inline uint64_t PairKey(const BlockText& text, int32_t o) {
  return static_cast<uint64_t>(text.WordAt(o)) << 32 | text.WordAt(o - 4);
}

void BlockSorter::ResetRepeatCache() {
  ++currentBlock;
  if (currentBlock == 0) {  // the stamps wrapped: clear them so no old record looks current
    for (RepeatRecord& rec : cache) rec.block = 0;
    currentBlock = 1;
  }
  runSlotBits = 0;
}

bool BlockSorter::StartRunRecords() {
  uintptr_t at = reinterpret_cast<uintptr_t>(scratch);
  size_t skip = (alignof(RepeatRecord) - at % alignof(RepeatRecord)) % alignof(RepeatRecord);
  size_t room = scratch == nullptr || skip > static_cast<size_t>(capacity)
                    ? 0
                    : (static_cast<size_t>(capacity) - skip) / sizeof(RepeatRecord);
  int32_t bits = 0;
  while (bits < 30 && (int64_t{kBytesPerRunSlot} << (bits + 1)) <= blockLength &&
         (size_t{2} << bits) <= room) {
    ++bits;
  }
  if (bits < kSlotBits) {  // no more room than the distance records have: none
    runSlotBits = -1;
    return false;
  }
  runSlots = reinterpret_cast<RepeatRecord*>(scratch + skip);
  for (size_t k = 0; k < (size_t{1} << bits); ++k) new (&runSlots[k]) RepeatRecord{};
  runSlotBits = bits;
  return true;
}

// Stores a run's record in the run slots of the windows from that of its top down to that of
// low, where it is longer than the record there.
inline void BlockSorter::RecordRun(const RepeatRecord& run, int32_t low) {
  for (int32_t o = WindowLow(run.top);; o -= kWindowBytes) {
    RepeatRecord* slot = RunSlotOf(run.distance, o);
    if (run.extent > slot->extent) *slot = run;
    if (o <= low) break;
  }
}

// The read of CompareWithRepeats once the block has run records: window by window, each
// window's run record may end the read sooner than *known. Returns true at a difference.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
bool BlockSorter::ReadThroughRuns(int32_t d, int32_t& cur, const RepeatRecord*& known) {
  const BlockText text = Text();
  int32_t stop = known != nullptr ? known->top : floorTop;
  while (cur >= stop) {
    int32_t low = WindowLow(cur);
    // A record that ends the read within this window leaves a run record nothing to save.
    const RepeatRecord* run = stop < low ? RunSlotOf(d, cur) : nullptr;
    if (run != nullptr && run->distance == d && run->extent != 0 &&
        run->top - run->extent < cur && run->top >= low) {
      known = run;
      stop = run->top;
    }
    for (int32_t limit = low > stop ? low : stop; cur >= limit; cur -= 4) {
      if (text.WordAt(cur) != text.WordAt(cur - d)) return true;
    }
  }
  return false;
}

int32_t BlockSorter::CompareWithRepeats(int32_t x, int32_t y) {
  const BlockText text = Text();
  int32_t d = x > y ? x - y : y - x;
  int32_t high = x > y ? x : y;
  RepeatRecord& slot = SlotOf(d);
  bool usable = slot.block == currentBlock && slot.distance == d && slot.extent != 0 &&
                slot.top - slot.extent < high;
  const RepeatRecord* known = usable ? &slot : nullptr;  // the record the read stops at
  int32_t xp = x, yp = y, cur = high;
  bool differ = false;
  if (runSlotBits > 0) {
    differ = ReadThroughRuns(d, cur, known);
    xp = x - (high - cur);
    yp = y - (high - cur);
  } else {
    int32_t stop = usable ? slot.top : floorTop;
    while (cur >= stop) {
      if (text.WordAt(xp) != text.WordAt(yp)) {
        differ = true;
        break;
      }
      xp -= 4;
      yp -= 4;
      cur -= 4;
    }
  }
  SpendSortWork(((high - cur) >> 2) + 1);
  bool current = slot.block == currentBlock;
  if (!differ) {
    // Two contexts of one range differ before the floor; only a record gets here.
    if (known == nullptr) return 0;
    int32_t result = (known->flag == 1) == (x > y) ? 1 : 0;
    if (high > known->top) {
      RepeatRecord run = *known;
      const int32_t oldTop = run.top;
      run.extent += high - oldTop;
      run.top = high;
      if (known == &slot || !current || run.extent > slot.extent) slot = run;
      if (runSlotBits > 0 && run.extent >= kWindowBytes) RecordRun(run, oldTop);
    }
    return result;
  }
  int32_t result = text.WordAt(xp) > text.WordAt(yp) ? 1 : 0;
  int32_t extent = 4 * ((high - cur) / 4) - 4;
  if (extent <= 0) return result;
  const uint8_t flag = (result == 1) == (x > y) ? 1 : 0;
  const RepeatRecord run{high, extent, d, currentBlock, flag};
  if (!current || extent > slot.extent) slot = run;
  if (extent >= kWindowBytes && (runSlotBits > 0 || (runSlotBits == 0 && StartRunRecords()))) {
    RecordRun(run, high - extent);
  }
  return result;
}

// Ranges up to this size are finished by insertion with CompareWithRepeats. Copies of a long
// stretch make ranges of one position per copy that agree for the whole copy; partitioning them
// eight bytes a level costs copies x length, while the repeat records answer most comparisons
// of later ranges in the same copies at once.
constexpr std::ptrdiff_t kInsertionLimit = 64;

// Insertion by CompareWithRepeats, for ranges of at most kInsertionLimit positions. A row that
// sorts below the row before it finds its place by binary search: the contexts of a large block
// repeat in many copies, and each comparison may read a long stretch, so a range of k copies
// costs about k log k comparisons instead of k * k / 4.
inline void BlockSorter::InsertByRepeats(int32_t* first, int32_t* last, int32_t base) {
  for (int32_t* i = first + 1; i < last; ++i) {
    int32_t v = *i;
    if (CompareWithRepeats(base + i[-1], base + v) != 1) continue;
    // Rows [lo, i) hold some row above v, [first, lo) none; i - 1 is above v.
    int32_t* lo = first;
    int32_t* hi = i - 1;
    while (lo < hi) {
      int32_t* mid = lo + (hi - lo) / 2;
      if (CompareWithRepeats(base + *mid, base + v) == 1) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    std::memmove(lo + 1, lo, static_cast<size_t>(i - lo) * sizeof(int32_t));
    *lo = v;
  }
}

void BlockSorter::QuickSortWordPairs(int32_t* first, int32_t* last, int32_t base) {
  const BlockText text = Text();
  for (;;) {
    if (sortAborted) return;
    std::ptrdiff_t count = last - first;
    if (count <= kInsertionLimit) {
      InsertByRepeats(first, last, base);
      return;
    }
    SpendSortWork(2 * count);
    int32_t pivot = MedianOfThree(first[0], first[count / 2], last[-1], base);
    uint64_t key = PairKey(text, base + pivot);
    int32_t *lt = first, *q = first, *gt = last;
    while (q < gt) {
      uint64_t k = PairKey(text, base + *q);
      if (k < key) {
        std::swap(*q++, *lt++);
      } else if (k > key) {
        std::swap(*q, *--gt);
      } else {
        ++q;
      }
    }
    if (lt - first >= 2) QuickSortWords(first, lt, base);
    if (last - gt >= 2) QuickSortWords(gt, last, base);
    first = lt;
    last = gt;
    base -= 8;
  }
}
