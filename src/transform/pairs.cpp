// QuickSortWordPairs and CompareWithRepeats with the repeat cache. A repeat record states that the
// bytes from top - extent to top + 3 equal those `distance` bytes below them, and which way the
// first difference below goes, so a comparison of two contexts that far apart inside the stretch
// is settled without reading it again. Relies on WordAt (zeros in front of the block) and on the
// work budget of morvel3.h.
#include "transform/pairs.h"

#include <cstddef>
#include <utility>

#include "transform/morvel3.h"
#include "transform/quicksort.h"

namespace {

struct RepeatRecord {
  int32_t top;       // offset from the text start of a comparison word (may lie before the block)
  int32_t extent;    // bytes; 0 for an empty record
  int32_t distance;  // bytes, > 0 in a filled record
  uint32_t block;    // the block the record was made in; records of earlier blocks are empty
  uint8_t flag;      // 1: of two contexts that far apart, the one read higher sorts above
};

// The cache is indexed by distance: one record per slot, the slot chosen by a hash of the
// distance, so a comparison looks at one record whatever the number of repeats in the block.
constexpr int32_t kSlotBits = 12;
RepeatRecord cache[1 << kSlotBits];
uint32_t currentBlock = 0;
int32_t floorTop = -5;  // a comparison reads the higher context down to this offset at most

inline RepeatRecord& SlotOf(int32_t distance) {
  uint32_t h = static_cast<uint32_t>(distance) * 0x9E3779B1u;
  return cache[h >> (32 - kSlotBits)];
}

// Pair key: the word at base, then the word four bytes lower.
inline uint64_t PairKey(int32_t o) {
  return static_cast<uint64_t>(WordAt(o)) << 32 | WordAt(o - 4);
}

}  // namespace

void ResetRepeatCache() {
  ++currentBlock;
  if (currentBlock == 0) {  // the stamps wrapped: clear them so no old record looks current
    for (RepeatRecord& rec : cache) rec.block = 0;
    currentBlock = 1;
  }
}

int32_t CompareWithRepeats(int32_t x, int32_t y) {
  int32_t d = x > y ? x - y : y - x;
  int32_t high = x > y ? x : y;
  RepeatRecord& slot = SlotOf(d);
  bool usable = slot.block == currentBlock && slot.distance == d && slot.extent != 0 &&
                slot.top - slot.extent < high;
  int32_t bestTop = usable ? slot.top : floorTop;
  int32_t xp = x, yp = y, cur = high;
  bool differ = false;
  while (cur >= bestTop) {
    if (WordAt(xp) != WordAt(yp)) {
      differ = true;
      break;
    }
    xp -= 4;
    yp -= 4;
    cur -= 4;
  }
  SpendSortWork(((high - cur) >> 2) + 1);
  if (!differ) {
    // Two contexts of one range differ before the floor; only a record gets here.
    if (!usable) return 0;
    if (high > slot.top) {
      slot.extent += high - slot.top;
      slot.top = high;
    }
    return (slot.flag == 1) == (x > y) ? 1 : 0;
  }
  int32_t result = WordAt(xp) > WordAt(yp) ? 1 : 0;
  int32_t extent = 4 * ((high - cur) / 4) - 4;
  bool current = slot.block == currentBlock;
  if (extent > 0 && (!current || extent > slot.extent)) {
    slot.block = currentBlock;
    slot.top = high;
    slot.extent = extent;
    slot.distance = d;
    slot.flag = (result == 1) == (x > y) ? 1 : 0;
  }
  return result;
}

// Ranges up to this size are finished by insertion with CompareWithRepeats. Copies of a long
// stretch make ranges of one position per copy that agree for the whole copy; partitioning them
// eight bytes a level costs copies x length, while the repeat records answer most comparisons
// of later ranges in the same copies at once.
constexpr std::ptrdiff_t kInsertionLimit = 64;

// Insertion by CompareWithRepeats, for ranges of at most kInsertionLimit positions.
static void InsertByRepeats(int32_t* first, int32_t* last, int32_t base) {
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

void QuickSortWordPairs(int32_t* first, int32_t* last, int32_t base) {
  for (;;) {
    if (sortAborted) return;
    std::ptrdiff_t count = last - first;
    if (count <= kInsertionLimit) {
      InsertByRepeats(first, last, base);
      return;
    }
    SpendSortWork(2 * count);
    int32_t pivot = MedianOfThree(first[0], first[count / 2], last[-1], base);
    uint64_t key = PairKey(base + pivot);
    int32_t *lt = first, *q = first, *gt = last;
    while (q < gt) {
      uint64_t k = PairKey(base + *q);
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
