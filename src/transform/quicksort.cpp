// SPDX-License-Identifier: MIT
// Three-way word quicksort and the marking insertion sort of short ranges. Relies on WordAt
// (morvel3.h), which reads every byte in front of the block as zero, and on DeepSort.
#include <cstddef>
#include <cstring>
#include <utility>

#include "transform/morvel3.h"

// The depth of a base in bytes.
static inline int32_t GetDepth(int32_t base) { return -base; }

// Depth past which a range counts as a deep sort: its work is charged to the block's budget.
constexpr int32_t kDeepDepth = 150;

int32_t BlockSorter::MedianOfThree(int32_t x, int32_t y, int32_t z, int32_t base) const {
  const BlockText text = Text();
  uint32_t wx = text.WordAt(base + x), wy = text.WordAt(base + y), wz = text.WordAt(base + z);
  if (wx > wy) {
    if (wx < wz) return x;
    return wy > wz ? y : z;
  }
  if (wy < wz) return y;
  return wx > wz ? x : z;
}

// Compares x and y over at most `words` words from base down: <0, 0 (all equal) or >0.
inline int BlockSorter::CompareWords(int32_t x, int32_t y, int32_t base, int32_t words) const {
  const BlockText text = Text();
  for (int32_t k = 0; k < words; ++k, base -= 4) {
    uint32_t wx = text.WordAt(base + x), wy = text.WordAt(base + y);
    if (wx != wy) return wx < wy ? -1 : 1;
  }
  return 0;
}

// InsertSortWords. words: nullptr, or the words of the rows at base (a part of the key pool
// whose words are valid), which saves reading them from the text.
void BlockSorter::InsertSort(int32_t* first, int32_t* last, int32_t base, const uint32_t* words) {
  const BlockText text = Text();
  if (base < -kDeepDepth) SpendSortWork(38 * (last - first));
  // The first two words of all rows are fetched together and move with their rows as one key,
  // so most comparisons read no text; only equal keys read the 36 words below. The text of all
  // rows is requested before any is read, also when the first words come from the key pool.
  uint64_t key[10];
  int32_t count = static_cast<int32_t>(last - first);
  for (int32_t k = 0; k < count; ++k) text.PrefetchWordAt(base - 4 + first[k]);
  for (int32_t k = 0; k < count; ++k) {
    const uint32_t high = words != nullptr ? words[k] : text.WordAt(base + first[k]);
    key[k] = static_cast<uint64_t>(high) << 32 | text.WordAt(base - 4 + first[k]);
  }
  int32_t marks = 0;
  for (int32_t i = 1; i < count; ++i) {
    int32_t a = first[i];
    uint64_t ka = key[i];
    int32_t j = i;  // the free row
    while (j > 0) {
      int32_t b = first[j - 1];  // never marked
      uint64_t kb = key[j - 1];
      int c = kb < ka ? -1 : kb > ka ? 1 : CompareWords(b, a, base - 8, 36);
      if (c < 0) break;
      if (c == 0) {
        first[j - 1] = ~b;  // b and a are one equal run; a stays its unmarked last member
        ++marks;
        break;
      }
      first[j] = b;
      key[j] = kb;
      --j;
      while (j > 0 && first[j - 1] < 0) {  // b's equal run moves up with it
        first[j] = first[j - 1];
        key[j] = key[j - 1];
        --j;
      }
    }
    first[j] = a;
    key[j] = ka;
  }
  if (marks == 0) return;
  // Remove every mark before any DeepSort runs: a deep sort of one run may walk rows next to
  // this range and must see plain positions there. The run ends are kept in a bit mask.
  uint32_t runEnds = 0;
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

// Words of the positions of the ranges being sorted, one per row in step with the rows: a pass at
// one base reads each position's word from the text once, and the further partition passes of
// the lower and upper parts at that base read the words from here. The pool is a stack, as
// sorts nest through DeepSort; a range that does not fit in what is left is sorted uncached.
// The pool and the scratch rows and words of one keyed partition pass (no pass nests in
// another) are BlockSorter's keyPool, scratchRows and scratchKeys.

// The median of three words, as MedianOfThree picks it.
static inline uint32_t MedianWord(uint32_t wx, uint32_t wy, uint32_t wz) {
  if (wx > wy) {
    if (wx < wz) return wx;
    return wy > wz ? wy : wz;
  }
  if (wy < wz) return wy;
  return wx > wz ? wx : wz;
}

// Partitions [first, last) three ways around the pivot's word; returns lt and gt in place. keys:
// nullptr, or one word per row of the range (already the words at base when valid, else filled
// here); they are swapped with their rows.
inline void BlockSorter::PartitionWords(int32_t* first, int32_t* last, int32_t base, uint32_t* keys,
                                  bool valid, int32_t*& lt, int32_t*& gt) {
  const BlockText text = Text();
  std::ptrdiff_t count = last - first;
  lt = first;
  gt = last;
  if (keys == nullptr) {
    int32_t pivot = MedianOfThree(first[0], first[count / 2], last[-1], base);
    uint32_t w0 = text.WordAt(base + pivot);
    int32_t* q = first;
    while (q < gt) {
      uint32_t w = text.WordAt(base + *q);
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
    return;
  }
  if (!valid) {
    constexpr std::ptrdiff_t kAhead = 16;  // rows whose words are requested before they are read
    for (std::ptrdiff_t k = 0; k < count; ++k) {
      if (k + kAhead < count) text.PrefetchWordAt(base + first[k + kAhead]);
      keys[k] = text.WordAt(base + first[k]);
    }
  }
  uint32_t w0 = MedianWord(keys[0], keys[count / 2], keys[count - 1]);
  // Real text makes the three-way branches unpredictable, so the rows are counted per part and
  // then dealt out of place without branches: each row goes to its part's next free slot in the
  // scratch arrays, and the parts are copied back. The middle part's words are not kept, as that
  // part is sorted next at a deeper base.
  std::ptrdiff_t less = 0, greater = 0;
  for (std::ptrdiff_t k = 0; k < count; ++k) {
    less += keys[k] < w0;
    greater += keys[k] > w0;
  }
  lt = first + less;
  gt = last - greater;
  if (less == 0 && greater == 0) return;
  std::ptrdiff_t lo = 0, mid = less, hi = count - greater;
  int32_t* rows = scratchRows;
  uint32_t* words = scratchKeys;
  for (std::ptrdiff_t k = 0; k < count; ++k) {
    uint32_t w = keys[k];
#if defined(__x86_64__) && defined(__GNUC__) && !defined(QUEN_PORTABLE)
    // One comparison picks the slot with two conditional moves and gives both flags.
    std::ptrdiff_t slot;
    uint64_t isLess, isGreater;
    asm("xorl %k[l], %k[l]\n\t"
        "xorl %k[g], %k[g]\n\t"
        "movq %[mid], %[slot]\n\t"
        "cmpl %[w0], %[w]\n\t"
        "cmovbq %[lo], %[slot]\n\t"
        "cmovaq %[hi], %[slot]\n\t"
        "setb %b[l]\n\t"
        "seta %b[g]"
        : [slot] "=&r"(slot), [l] "=&r"(isLess), [g] "=&r"(isGreater)
        : [w] "r"(w), [w0] "r"(w0), [lo] "r"(lo), [hi] "r"(hi), [mid] "r"(mid)
        : "cc");
    const std::ptrdiff_t less1 = static_cast<std::ptrdiff_t>(isLess);
    const std::ptrdiff_t greater1 = static_cast<std::ptrdiff_t>(isGreater);
#else
    const std::ptrdiff_t less1 = w < w0, greater1 = w > w0;
    // The slot by masks, as a compiler may turn a chain of selections into a branch.
    const std::ptrdiff_t slot = mid ^ ((lo ^ mid) & -less1) ^ ((hi ^ mid) & -greater1);
#endif
    rows[slot] = first[k];
    words[slot] = w;
    lo += less1;
    hi += greater1;
    mid += 1 - less1 - greater1;
  }
  std::memcpy(first, scratchRows, static_cast<size_t>(count) * sizeof(int32_t));
  std::memcpy(keys, scratchKeys, static_cast<size_t>(less) * sizeof(uint32_t));
  std::memcpy(keys + (count - greater), scratchKeys + (count - greater),
              static_cast<size_t>(greater) * sizeof(uint32_t));
}

// Number of consecutive words, from the one at base down and at most maxWords, on which every
// position of [first, last) agrees with the first one. Each position's context is read in one
// sequential run, which is much cheaper than one partition pass per word.
inline int32_t BlockSorter::SharedWords(const int32_t* first, const int32_t* last, int32_t base,
                                 int32_t maxWords) const {
  const BlockText text = Text();
  int32_t shared = maxWords;
  int32_t f = first[0];
  for (const int32_t* q = first + 1; q < last && shared > 0; ++q) {
    int32_t v = *q;
    int32_t k = 0;
    while (k < shared && text.WordAt(base - 4 * k + v) == text.WordAt(base - 4 * k + f)) ++k;
    shared = k;
  }
  return shared;
}

// The word quicksort of QuickSortWords. keys: nullptr, or the range's rows in the key pool, valid
// when they hold the words at base.
void BlockSorter::SortWords(int32_t* first, int32_t* last, int32_t base, uint32_t* keys, bool valid) {
  for (;;) {
    if (sortAborted) return;
    std::ptrdiff_t count = last - first;
    if (count <= 10) {
      if (count >= 2) InsertSort(first, last, base, valid ? keys : nullptr);
      return;
    }
    if (keys == nullptr && count <= kKeyPoolSize - keyPoolTop) {
      QuickSortWords(first, last, base);
      return;
    }
    if (base < -kDeepDepth) SpendSortWork(count);
    int32_t *lt, *gt;
    PartitionWords(first, last, base, keys, valid, lt, gt);
    // A pass that separates nothing is the mark of a repetitive block: it is charged at any
    // depth, so a block that repeats itself over most of its length reaches the fallback early.
    int32_t next = base - 4;
    if (lt == first && gt == last && base >= -kDeepDepth) {
      if (RepeatsFar(first, last)) {
        sortAborted = true;
        return;
      }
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
    bool cached = keys != nullptr;
    if (which != 0 && lower >= 2) SortWords(first, lt, base, keys, cached);
    if (which != 2 && upper >= 2) SortWords(gt, last, base, cached ? keys + (gt - first) : nullptr, cached);
    if (which != 1) {
      if (deep) {
        DeepSort(lt, gt, next);
      } else if (middle >= 2) {
        SortWords(lt, gt, next, cached ? keys + (lt - first) : nullptr, false);
      }
    }
    if (which == 0) {
      last = lt;
      valid = true;
    } else if (which == 2) {
      if (cached) keys += gt - first;
      first = gt;
      valid = true;
    } else {
      if (cached) keys += lt - first;
      first = lt;
      last = gt;
      base = next;
      valid = false;
    }
  }
}

void BlockSorter::QuickSortWords(int32_t* first, int32_t* last, int32_t base) {
  int32_t count = static_cast<int32_t>(last - first);
  if (count <= 10 || count > kKeyPoolSize - keyPoolTop) {
    SortWords(first, last, base, nullptr, false);
    return;
  }
  uint32_t* keys = keyPool + keyPoolTop;
  keyPoolTop += count;
  SortWords(first, last, base, keys, false);
  keyPoolTop -= count;
}
