// SPDX-License-Identifier: MIT
// Deep sort with anchors: per block, for every stretch of 128 positions, the leftmost position a
// deep sort has finished and its row. A range whose positions all have a finished partner at one
// distance below 32 copies the partners' order (indiana); otherwise QuickSortWordPairs sorts it.
// Relies on the BlockSorter of morvel3.h (its anchor tables are sized by the owner), on WordAt
// for the bytes in front of the block, and on the work budget that bounds the whole of a block's
// deep sorting.
#include <cstddef>
#include <cstring>

#include "transform/morvel3.h"

// Deep sorts nest through QuickSortWordPairs and QuickSortWords; deeper than this the block goes
// to the fallback sort, which keeps the stack small on any input.
constexpr int32_t kMaxDeepNesting = 600;

void BlockSorter::BeginDeepSort(int32_t n) {
  anchorsAllocated = false;
  anchorCount = (n + 127) >> 7;
  deepNesting = 0;
  ResetRepeatCache();
}

// The tables are the owner's, sized for the largest block: only this block's K entries are
// cleared, and only for a block that needs a deep sort.
bool BlockSorter::AllocateAnchors() {
  std::memset(anchorOffset, 0, static_cast<size_t>(anchorCount));
  for (int32_t j = 0; j < anchorCount; ++j) anchorRow[j] = nullptr;
  anchorsAllocated = true;
  return true;
}

void BlockSorter::FreeAnchors() { anchorsAllocated = false; }

void BlockSorter::ReleaseAnchors() {
  if (anchorsAllocated) FreeAnchors();
}

int32_t* BlockSorter::PartitionByWords(int32_t* first, int32_t* last, int32_t base, int32_t bytes,
                          int32_t pivot, int32_t** end) {
  const BlockText text = Text();
  int32_t* lt = first;
  int32_t* gt = last;
  // The reference is the context of position pivot + bytes, a position of the range itself, so
  // it stays in the middle part; `left` counts the bytes still to compare.
  const int32_t reference = pivot + bytes;
  for (int32_t left = bytes;;) {
    uint32_t w0 = text.WordAt(base + reference);
    for (int32_t* q = lt; q < gt;) {
      uint32_t w = text.WordAt(base + *q);
      if (w < w0) {
        int32_t t = *q;
        *q++ = *lt;
        *lt++ = t;
      } else if (w > w0) {
        --gt;
        int32_t t = *q;
        *q = *gt;
        *gt = t;
      } else {
        ++q;
      }
    }
    SpendSortWork(last - first);
    base -= 4;
    if (lt == gt) break;
    left -= 4;
    if (left <= 0) break;
  }
  *end = gt;
  return lt;
}

// True when, for every position v of the range, the t bytes after it exist within the block and
// equal those after the first row's position; a partner beyond the block fails the check.
inline bool BlockSorter::RightPartnersAgree(int32_t* first, int32_t* last, int32_t t) {
  int32_t f = first[0];
  if (f + t > blockLength - 1) return false;
  for (int32_t* row = first + 1; row < last; ++row) {
    int32_t v = *row;
    if (v + t > blockLength - 1) return false;
    for (int32_t k = t; k >= 1; --k) {
      if (textStart[v + k] != textStart[f + k]) return false;
    }
  }
  SpendSortWork((last - first) * t / 4);
  return true;
}

constexpr int32_t kManyCopies = 1024;   // positions in the range
constexpr int32_t kFarAgreement = 4096; // bytes of left context the first two agree on

// True when positions u and v agree on their first kFarAgreement bytes of left context.
inline bool BlockSorter::AgreeFar(int32_t u, int32_t v) const {
  const BlockText text = Text();
  for (int32_t k = 0; k < kFarAgreement; ++k) {
    uint8_t a = u - k >= 0 ? text.textStart[u - k] : 0;
    uint8_t b = v - k >= 0 ? text.textStart[v - k] : 0;
    if (a != b) return false;
  }
  return true;
}

bool BlockSorter::RepeatsFar(const int32_t* first, const int32_t* last) const {
  const std::ptrdiff_t count = last - first;
  if (count < kManyCopies) return false;
  // Two sample pairs, away from the lowest rows: those may hold the block's first positions,
  // whose contexts are cut short by the start of the block.
  return AgreeFar(first[count / 2], first[count / 2 + 1]) &&
         AgreeFar(first[count - 2], first[count - 1]);
}

// Sorts a range that needs a deep sort, by partners when an anchor fits, else by pairs.
inline void BlockSorter::SortDeepRange(int32_t* first, int32_t* last, int32_t base) {
  constexpr int32_t kNone = 0x7fffffff;
  int32_t leftDist = kNone, rightDist = -kNone - 1, sameDist = kNone;
  int32_t *leftRow = nullptr, *rightRow = nullptr, *sameRow = nullptr;
  int32_t bucket = currentBucket & 0xffff;
  for (int32_t* row = first; row < last; ++row) {
    int32_t v = *row;
    int32_t j = v >> 7;
    if (anchorRow[j] == nullptr) continue;
    int32_t u = 128 * j + anchorOffset[j];
    int32_t gap = v - u;
    if (BucketOf(u) == bucket) {
      if (gap > 0 && gap < sameDist) sameDist = gap, sameRow = anchorRow[j];
    } else if (gap <= 0) {
      if (gap > rightDist) rightDist = gap, rightRow = anchorRow[j];
    } else if (gap < leftDist) {
      leftDist = gap, leftRow = anchorRow[j];
    }
  }
  SpendSortWork(last - first);
  // A partner walk that cannot find every partner leaves its range to the pair sort.
  if (leftRow != nullptr && leftDist < 32) {
    if (!indiana(first, last, leftDist, leftRow, first, last)) QuickSortWordPairs(first, last, base);
    return;
  }
  if (rightRow != nullptr && rightDist >= -31) {
    if (!RightPartnersAgree(first, last, -rightDist) ||
        !indiana(first, last, rightDist, rightRow, first, last)) {
      QuickSortWordPairs(first, last, base);
    }
    return;
  }
  if (sameRow != nullptr && sameDist < 32) {
    int32_t* end;
    int32_t* mid = PartitionByWords(first, last, base, sameDist, *sameRow, &end);
    // The partners lie in this bucket, where the rows of the whole range are still unfinished:
    // none of them may serve as a partner.
    if (end - mid >= 2 && !indiana(mid, end, sameDist, sameRow, first, last)) {
      QuickSortWordPairs(mid, end, base);
    }
    if (mid - first >= 2) QuickSortWordPairs(first, mid, base);
    if (last - end >= 2) QuickSortWordPairs(end, last, base);
    return;
  }
  if (RepeatsFar(first, last)) {
    sortAborted = true;
    return;
  }
  QuickSortWordPairs(first, last, base);
}

void BlockSorter::DeepSort(int32_t* first, int32_t* last, int32_t base) {
  if (last - first < 2 || sortAborted) return;
  if (!anchorsAllocated && !AllocateAnchors()) {
    sortAborted = true;  // no anchors: the fallback sort finishes the block
    return;
  }
  if (deepNesting >= kMaxDeepNesting) {
    sortAborted = true;
    return;
  }
  ++deepNesting;
  SortDeepRange(first, last, base);
  --deepNesting;
  if (sortAborted) return;  // the range may be unfinished: it must not become an anchor
  for (int32_t* row = first; row < last; ++row) {
    int32_t v = *row;
    int32_t j = v >> 7;
    int32_t o = v & 127;
    if (anchorRow[j] == nullptr || o < anchorOffset[j]) {
      anchorRow[j] = row;
      anchorOffset[j] = static_cast<uint8_t>(o);
    }
  }
  SpendSortWork(last - first);
}
