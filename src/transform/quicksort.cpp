// Three-way word quicksort and the marking insertion sort of short ranges. Relies on WordAt
// (morvel3.h), which reads every byte in front of the block as zero, and on DeepSort.
#include "transform/quicksort.h"

#include <cstddef>
#include <utility>

#include "transform/deepsort.h"
#include "transform/morvel3.h"

// Depth past which a range counts as a deep sort: its work is charged to the block's budget.
constexpr int32_t kDeepDepth = 150;

int32_t MedianOfThree(int32_t x, int32_t y, int32_t z, int32_t base) {
  uint32_t wx = WordAt(base + x), wy = WordAt(base + y), wz = WordAt(base + z);
  if (wx > wy) {
    if (wx < wz) return x;
    return wy > wz ? y : z;
  }
  if (wy < wz) return y;
  return wx > wz ? x : z;
}

// Compares x and y over at most 38 words from base down: <0, 0 (all equal) or >0.
static inline int CompareWords38(int32_t x, int32_t y, int32_t base) {
  for (int32_t k = 0; k < 38; ++k, base -= 4) {
    uint32_t wx = WordAt(base + x), wy = WordAt(base + y);
    if (wx != wy) return wx < wy ? -1 : 1;
  }
  return 0;
}

void InsertSortWords(int32_t* first, int32_t* last, int32_t base) {
  if (base < -kDeepDepth) SpendSortWork(38 * (last - first));
  int32_t marks = 0;
  for (int32_t* i = first + 1; i < last; ++i) {
    int32_t a = *i;
    int32_t* j = i;  // the free row
    while (j > first) {
      int32_t b = j[-1];  // never marked
      int c = CompareWords38(b, a, base);
      if (c < 0) break;
      if (c == 0) {
        j[-1] = ~b;  // b and a are one equal run; a stays its unmarked last member
        ++marks;
        break;
      }
      j[0] = b;
      --j;
      while (j > first && j[-1] < 0) {  // b's equal run moves up with it
        j[0] = j[-1];
        --j;
      }
    }
    *j = a;
  }
  if (marks == 0) return;
  // Remove every mark before any DeepSort runs: a deep sort of one run may walk rows next to
  // this range and must see plain positions there. The run ends are kept in a bit mask.
  uint32_t runEnds = 0;
  int32_t count = static_cast<int32_t>(last - first);
  for (int32_t k = 0; k < count; ++k) {
    if (first[k] < 0) {
      first[k] = ~first[k];
    } else {
      runEnds |= 1u << k;
    }
  }
  int32_t start = 0;
  for (int32_t k = 0; k < count; ++k) {
    if (!(runEnds >> k & 1)) continue;
    if (k > start) DeepSort(first + start, first + k + 1, base - 150);
    start = k + 1;
  }
}

// Partitions [first, last) three ways around the pivot's word; returns lt and gt in place.
static inline void PartitionWords(int32_t* first, int32_t* last, int32_t base, int32_t*& lt,
                                  int32_t*& gt) {
  std::ptrdiff_t count = last - first;
  int32_t pivot = MedianOfThree(first[0], first[count / 2], last[-1], base);
  uint32_t w0 = WordAt(base + pivot);
  int32_t* q = first;
  lt = first;
  gt = last;
  while (q < gt) {
    uint32_t w = WordAt(base + *q);
    if (w < w0) {
      std::swap(*q, *lt);
      ++lt;
      ++q;
    } else if (w > w0) {
      --gt;
      std::swap(*q, *gt);
    } else {
      ++q;
    }
  }
}

// Number of consecutive words, from the one at base down and at most maxWords, on which every
// position of [first, last) agrees with the first one. Each position's context is read in one
// sequential run, which is much cheaper than one partition pass per word.
static int32_t SharedWords(const int32_t* first, const int32_t* last, int32_t base,
                           int32_t maxWords) {
  int32_t shared = maxWords;
  int32_t f = first[0];
  for (const int32_t* q = first + 1; q < last && shared > 0; ++q) {
    int32_t v = *q;
    int32_t k = 0;
    while (k < shared && WordAt(base - 4 * k + v) == WordAt(base - 4 * k + f)) ++k;
    shared = k;
  }
  return shared;
}

void QuickSortWords(int32_t* first, int32_t* last, int32_t base) {
  for (;;) {
    if (sortAborted) return;
    std::ptrdiff_t count = last - first;
    if (count <= 10) {
      if (count >= 2) InsertSortWords(first, last, base);
      return;
    }
    if (base < -kDeepDepth) SpendSortWork(count);
    int32_t *lt, *gt;
    PartitionWords(first, last, base, lt, gt);
    // A pass that separates nothing is the mark of a repetitive block: it is charged at any
    // depth, so a block that repeats itself over most of its length reaches the fallback early.
    int32_t next = base - 4;
    if (lt == first && gt == last && base >= -kDeepDepth) {
      SpendSortWork(count);
      if (sortAborted) return;
      // Nothing separated: skip the further words that the whole range shares, up to the
      // deep-sort depth, charging them as the passes they save; no further than the budget
      // allows, as those passes would have run it out.
      if (next >= -kDeepDepth) {
        int64_t affordable = sortWorkLeft / count + 1;
        int32_t words = (next + kDeepDepth) / 4;
        if (affordable < words) words = static_cast<int32_t>(affordable);
        int32_t skip = SharedWords(first, last, next, words);
        SpendSortWork(count * skip);
        next -= 4 * skip;
      }
    }
    bool deep = GetDepth(next) > kDeepDepth;
    // The three parts are independent; the largest one that stays in this routine is taken by
    // the loop and the others by calls, so the recursion depth stays logarithmic.
    std::ptrdiff_t lower = lt - first, middle = gt - lt, upper = last - gt;
    int which = lower >= upper ? 0 : 2;
    if (!deep && middle > (lower >= upper ? lower : upper)) which = 1;
    if (which != 0 && lower >= 2) QuickSortWords(first, lt, base);
    if (which != 2 && upper >= 2) QuickSortWords(gt, last, base);
    if (which != 1) {
      if (deep) {
        DeepSort(lt, gt, next);
      } else if (middle >= 2) {
        QuickSortWords(lt, gt, next);
      }
    }
    if (which == 0) {
      last = lt;
    } else if (which == 2) {
      first = gt;
    } else {
      first = lt;
      last = gt;
      base = next;
    }
  }
}
