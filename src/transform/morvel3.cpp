// SPDX-License-Identifier: MIT
// The block sort driver: bucket counting, the selection and comparison sort of the peak
// positions and the right-to-left induction pass (the final pass and TransformBlock, templates
// for any emitter, are in morvel3.h). Relies on the sorts of quicksort.cpp and deepsort.cpp.
#include "transform/morvel3.h"

namespace {

struct BufferEmitter {
  uint8_t* out;
  void operator()(uint8_t symbol) { *out++ = symbol; }
};

// Rows ahead of the one being read whose successor bytes are requested early: the induction
// pass reads text[v + 1] at random as the final pass does, and looks as far ahead.
constexpr int32_t kAhead = kEmitAhead;

}  // namespace

// Steps up to the sorted peak positions: counts, bucket starts and cursors, position 0 in its
// row, the peak positions in their buckets, then the comparison sorts bucket by bucket.
void BlockSorter::SortPeakPositions(uint8_t* text, int32_t n) {
  int32_t* sa = positionArray;
  for (int32_t k = 0; k <= 65536; ++k) r[k] = 0;
  for (int32_t p = 0; p + 1 < n; ++p) ++r[text[p] | text[p + 1] << 8];
  r[65536] = n;
  int32_t t = n;
  for (int32_t k = 65535; k >= 0; --k) {
    t -= r[k];
    r[k] = t;
    bucketCursor[k] = t;
    if ((k & 255) == 0) {
      int32_t c = k >> 8;
      symbolCursor[c] = t;
      if (c == text[0]) {
        --t;
        sa[t] = 0;
        --r[k];
      }
    }
  }
  text[n] = 255;
  for (int32_t p = 0; p < n;) {
    if (text[p] > text[p + 1] && text[p] >= text[p - 1]) {
      sa[bucketCursor[text[p] | text[p + 1] << 8]++] = p + 1;
      p += 2;
    } else {
      ++p;
    }
  }
  sortAborted = false;
  switchedEarly = false;
  sortWorkLeft = static_cast<int64_t>(workPerByte) * n;
  BeginDeepSort(n);
  PaceCheck pace = StartPaceCheck(n);
  for (int32_t k = 0; k < 65536 && !sortAborted; ++k) {
    int32_t count = bucketCursor[k] - r[k];
    pace.sorted += count;
    // Most buckets hold fewer than two peak positions: nothing to sort, no call.
    if (count < 2) continue;
    currentBucket = k;
    QuickSortWords(sa + r[k], sa + bucketCursor[k], -5);
    if (pace.sorted >= pace.nextCheck && !sortAborted) CheckPace(pace);
  }
  ReleaseAnchors();
}

// A large block whose sorts spend the budget much faster than its peak positions get sorted
// would run it out anyway, only later. On tars of C headers, the blocks of 16 and 64 MiB that
// ran out, between a third and a half of the way through their peak positions, had spent 2.2 to
// 3 times their share of the budget (the budget times the share of peak positions sorted) at an
// eighth of the way; no block of 4 to 64 MiB that finished, of those tars or of text, programs
// and repeats, had spent more than 1.04 times its share from an eighth on. Such blocks go to the
// fallback as soon as the pace shows, instead of after the wasted work. Small blocks waste
// little when they run out late and are left to the budget alone.
BlockSorter::PaceCheck BlockSorter::StartPaceCheck(int32_t n) const {
  PaceCheck pace;
  pace.budget = sortWorkLeft;
  if (n < kPaceMinBlock || pace.budget <= 0) {
    pace.nextCheck = INT64_MAX;
    return pace;
  }
  for (int32_t k = 0; k < 65536; ++k) pace.total += bucketCursor[k] - r[k];
  pace.step = pace.total / kPaceChecks + 1;
  pace.nextCheck = pace.total / kPaceFirstCheck + 1;
  return pace;
}

void BlockSorter::CheckPace(PaceCheck& pace) {
  pace.nextCheck = pace.sorted + pace.step;
  double spent = static_cast<double>(pace.budget - sortWorkLeft);
  double share = static_cast<double>(pace.budget) * static_cast<double>(pace.sorted) /
                 static_cast<double>(pace.total);
  if (spent > kPaceLimit * share) {
    sortAborted = true;
    switchedEarly = true;
  }
}

// The right-to-left pass: the descending parts and the upper level buckets from the top down.
void BlockSorter::InduceRightToLeft(uint8_t* text, int32_t n) {
  int32_t* sa = positionArray;
  for (int32_t k = 0; k < 65536; ++k) bucketCursor[k] = r[k + 1];
  text[n] = 255;
  for (int32_t c = 255; c >= 0; --c) {
    int32_t g = bucketCursor[c * 256 + c];
    for (int32_t j = r[(c + 1) * 256] - 1; j >= g; --j) {
      if (j - kAhead >= g) BlockText{text}.PrefetchWordAt(sa[j - kAhead] + 1);
      int32_t v = sa[j];
      int32_t s = text[v + 1];
      if (s <= c) sa[--bucketCursor[s * 256 + c]] = v + 1;
    }
    int32_t x = bucketCursor[c * 256 + c];
    for (int32_t j = g - 1; j >= x; --j) {
      int32_t v = sa[j];
      if (text[v + 1] == c) sa[--x] = v + 1;
    }
  }
}

int32_t BlockSortTransform(BlockSorter& sorter, uint8_t* text, int32_t n, uint8_t* out) {
  BufferEmitter emit{out};
  sorter.TransformBlock(text, n, emit, [] {});
  return sorter.primaryIndex;
}
