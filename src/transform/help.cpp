// SPDX-License-Identifier: MIT
// The partner walk: marks the partner rows around a known partner by binary searches in the
// numerically sorted range, then writes the range back in the partners' row order. Relies on the
// bucket starts and cursors of the BlockSorter (morvel3.h).
#include <algorithm>

#include "transform/morvel3.h"

bool BlockSorter::indiana(int32_t* first, int32_t* last, int32_t dist, int32_t* z, const int32_t* unfinished,
             const int32_t* unfinishedEnd) {
  int32_t m = static_cast<int32_t>(last - first);
  std::sort(first, last);
  int32_t w = BucketOf(first[0] - dist);
  int32_t* lo = positionArray + r[w];
  int32_t* hi = positionArray + bucketCursor[w] - 1;
  // A row holds a partner when it is a finished row and its (unmarked) value plus dist is a
  // position of the range.
  auto isPartner = [first, last, dist, unfinished, unfinishedEnd](const int32_t* row) {
    if (row >= unfinished && row < unfinishedEnd) return false;
    int32_t value = *row;
    return value >= 0 && std::binary_search(first, last, value + dist);
  };
  *z = ~*z;
  int32_t missing = m - 1;
  int32_t* x = z;
  int64_t visited = 0;
  while (missing > 0) {
    while (x > lo) {  // down while partners are found
      --x;
      ++visited;
      if (!isPartner(x)) break;
      *x = ~*x;
      --missing;
      if (missing == 0) break;
    }
    while (missing > 0 && z < hi) {  // up while partners are found
      ++z;
      ++visited;
      if (!isPartner(z)) break;
      *z = ~*z;
      --missing;
    }
    if (missing == 0) break;
    if (x == lo && z == hi) {
      // The whole bucket was searched: some partners are unfinished rows.
      for (int32_t* row = x; row <= z; ++row) {
        if (*row < 0) *row = ~*row;
      }
      SpendSortWork(visited + m);
      return false;
    }
  }
  SpendSortWork(visited + m);
  int32_t* out = first;
  for (int32_t* row = x; out < last; ++row) {
    if (*row < 0) {
      *row = ~*row;
      *out++ = *row + dist;
    }
  }
  return true;
}
