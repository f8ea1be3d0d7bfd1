// QuickSortWordPairs and CompareWithRepeats with the repeat cache. A repeat record states that the
// bytes from top - extent to top + 3 equal those `distance` bytes below them, and which way the
// first difference below goes, so a comparison of two contexts that far apart inside the stretch
// is settled without reading it again. Relies on WordAt (zeros in front of the block) and on the
// work budget of morvel3.h.
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "transform/morvel3.h"

namespace {

// Records are kept per window of 1 KiB of the higher context's offset as well as per distance:
// two copies of a stretch that differ here and there agree in many separate runs at one
// distance, and a comparison in any run must find that run's record, or it reads the whole run
// again. A run spans its windows: each holds a copy of its record.
constexpr int32_t kWindowBits = 10;
constexpr int32_t kWindowBytes = 1 << kWindowBits;
constexpr int32_t kInternalSlots = sizeof(BlockSorter::cache) / sizeof(RepeatRecord);
constexpr int32_t kMinSlotBits = 6;
constexpr int32_t kBytesPerSlot = 16;  // a block of n bytes gets about n / 64 slots
constexpr int32_t floorTop = -5;  // a comparison reads the higher context down to this offset at most

uint32_t WindowOf(int32_t offset) { return static_cast<uint32_t>(offset) >> kWindowBits; }

// The lowest offset of the window of offset o (offsets may lie before the block).
int32_t WindowLow(int32_t o) {
  return o - static_cast<int32_t>(static_cast<uint32_t>(o) & (kWindowBytes - 1));
}

}  // namespace

inline RepeatRecord& BlockSorter::SlotOf(int32_t distance, uint32_t window) {
  uint32_t h = static_cast<uint32_t>(distance) * 0x9E3779B1u ^ window * 0x85EBCA77u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  return repeatSlots[h >> (32 - repeatSlotBits)];
}

// Pair key: the word at base, then the word four bytes lower.
static inline uint64_t PairKey(const BlockText& text, int32_t o) {
  return static_cast<uint64_t>(text.WordAt(o)) << 32 | text.WordAt(o - 4);
}

// About one slot per 64 bytes of the block: in the scratch memory, free until the fallback runs,
// when the sorter's own table is too small; every slot empty.
void BlockSorter::ResetRepeatCache(int32_t n) {
  int32_t bits = kMinSlotBits;
  while (bits < 30 && (int64_t{kBytesPerSlot} << (bits + 1)) <= n) ++bits;
  repeatSlots = cache;
  if ((int64_t{1} << bits) > kInternalSlots) {
    uintptr_t at = reinterpret_cast<uintptr_t>(scratch);
    size_t skip = (alignof(RepeatRecord) - at % alignof(RepeatRecord)) % alignof(RepeatRecord);
    size_t room = scratch == nullptr || skip > static_cast<size_t>(capacity)
                      ? 0
                      : (static_cast<size_t>(capacity) - skip) / sizeof(RepeatRecord);
    while ((int64_t{1} << bits) > kInternalSlots && (size_t{1} << bits) > room) --bits;
    if ((int64_t{1} << bits) > kInternalSlots) repeatSlots = reinterpret_cast<RepeatRecord*>(scratch + skip);
  }
  repeatSlotBits = bits;
  for (size_t k = 0; k < (size_t{1} << bits); ++k) new (&repeatSlots[k]) RepeatRecord{};
}

// Stores the record of a run (top, extent, distance, flag) in the slots of the windows from that
// of top down to that of low.
inline void BlockSorter::RecordRepeat(const RepeatRecord& run, int32_t low) {
  for (int32_t o = WindowLow(run.top);; o -= kWindowBytes) {
    RepeatRecord& slot = SlotOf(run.distance, WindowOf(o));
    if (run.extent > slot.extent) slot = run;
    if (o <= low) break;
  }
}

int32_t BlockSorter::CompareWithRepeats(int32_t x, int32_t y) {
  const BlockText text = Text();
  int32_t d = x > y ? x - y : y - x;
  int32_t high = x > y ? x : y;
  int32_t xp = x, yp = y, cur = high;
  bool differ = false;
  RepeatRecord* joined = nullptr;  // the record of the run the read reached
  for (;;) {
    // Read down to the top of this window's record, or else through the window.
    RepeatRecord& slot = SlotOf(d, WindowOf(cur));
    int32_t low = WindowLow(cur);
    bool joins = slot.distance == d && slot.extent != 0 && slot.top - slot.extent < cur &&
                 slot.top >= low;
    int32_t stop = joins ? slot.top : low > floorTop ? low : floorTop;
    while (cur >= stop) {
      if (text.WordAt(xp) != text.WordAt(yp)) {
        differ = true;
        break;
      }
      xp -= 4;
      yp -= 4;
      cur -= 4;
    }
    if (differ) break;
    if (joins) {
      joined = &slot;
      break;
    }
    if (stop == floorTop) break;
  }
  SpendSortWork(((high - cur) >> 2) + 1);
  if (!differ) {
    // Two contexts of one range differ before the floor; only a record gets here.
    if (joined == nullptr) return 0;
    int32_t result = (joined->flag == 1) == (x > y) ? 1 : 0;
    if (high > joined->top) {
      RepeatRecord run = *joined;
      const int32_t oldTop = run.top;
      run.extent += high - oldTop;
      run.top = high;
      RecordRepeat(run, oldTop);
    }
    return result;
  }
  int32_t result = text.WordAt(xp) > text.WordAt(yp) ? 1 : 0;
  int32_t extent = 4 * ((high - cur) / 4) - 4;
  if (extent > 0) {
    uint8_t flag = (result == 1) == (x > y) ? 1 : 0;
    RecordRepeat(RepeatRecord{high, extent, d, flag}, high - extent);
  }
  return result;
}

// Ranges up to this size are finished by insertion with CompareWithRepeats. Copies of a long
// stretch make ranges of one position per copy that agree for the whole copy; partitioning them
// eight bytes a level costs copies x length, while the repeat records answer most comparisons
// of later ranges in the same copies at once.
constexpr std::ptrdiff_t kInsertionLimit = 64;

// Insertion by CompareWithRepeats, for ranges of at most kInsertionLimit positions.
inline void BlockSorter::InsertByRepeats(int32_t* first, int32_t* last, int32_t base) {
  for (int32_t* i = first + 1; i < last; ++i) {
    int32_t v = *i;
    int32_t* j = i;
    while (j > first && CompareWithRepeats(base + j[-1], base + v) == 1) {
      *j = j[-1];
      --j;
    }
    *j = v;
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
