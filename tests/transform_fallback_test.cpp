// SPDX-License-Identifier: MIT
// The guaranteed-time fallback sort on the shapes that strain its memory: blocks whose reversed
// string has an LMS position at nearly every other byte and many distinct LMS substrings, so the
// next level's bucket table finds no room in the working memory and that level is sorted by
// prefix doubling. The suffix array must equal a plain sort of the reversed block's suffixes,
// with the same memory the program hands over (n + 1 entries and n scratch bytes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "support/generate.h"
#include "transform/fallback.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Suffix array of the reversed block by an ordinary comparison sort (a shorter suffix first).
std::vector<int32_t> ReferenceSuffixArray(const Bytes& block) {
  Bytes rev(block.rbegin(), block.rend());
  size_t n = rev.size();
  std::vector<int32_t> sa(n);
  for (size_t i = 0; i < n; ++i) sa[i] = static_cast<int32_t>(i);
  std::sort(sa.begin(), sa.end(), [&](int32_t a, int32_t b) {
    size_t la = n - a, lb = n - b;
    int c = std::memcmp(&rev[a], &rev[b], std::min(la, lb));
    return c != 0 ? c < 0 : la < lb;
  });
  return sa;
}

// Low and high bytes in turn, each drawn from `spread` values: every low byte of the reversed
// block is an LMS position, and the LMS substrings (low, high, low) take up to spread^3 forms.
Bytes Alternating(size_t n, int spread, uint32_t seed) {
  std::mt19937 g(seed);
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    int v = static_cast<int>(g() % spread);
    b[i] = static_cast<uint8_t>(i % 2 == 0 ? v : 128 + v);
  }
  return b;
}

struct Sorted {
  std::vector<int32_t> sa;
  int32_t doublingLevels;
};

Sorted Fallback(const Bytes& block, size_t scratchBytes) {
  int32_t n = static_cast<int32_t>(block.size());
  std::vector<int32_t> sa(block.size() + 1, -7);
  std::vector<uint8_t> scratch(scratchBytes, 0xAB);
  int32_t levels = FallbackSuffixSort(block.data(), n, sa.data(), scratch.data(), scratch.size());
  sa.resize(block.size());
  return {sa, levels};
}

struct Shape {
  const char* name;
  Bytes block;
  bool needsDoubling;  // with n scratch bytes the next level's buckets cannot fit
};

std::vector<Shape> Shapes() {
  Bytes repeated = Alternating(24000, 40, 5);  // a long repeat makes the doubling take rounds
  repeated.insert(repeated.end(), repeated.begin(), repeated.begin() + 6000);
  Bytes tail = Alternating(30000, 40, 6);  // ends in a run: few LMS positions near the end
  tail.insert(tail.end(), 500, 3);
  return {
      {"alternating, many names", Alternating(60000, 40, 1), true},
      {"alternating, wide spread", Alternating(40001, 100, 2), true},
      {"alternating with a repeat", repeated, true},
      {"alternating then a run", tail, true},
      {"alternating, few names", Alternating(50000, 6, 3), false},
  };
}

TEST(FallbackSuffixSort, DenseLmsBlocksMatchReference) {
  for (const Shape& shape : Shapes()) {
    SCOPED_TRACE(shape.name);
    std::vector<int32_t> want = ReferenceSuffixArray(shape.block);
    Sorted tight = Fallback(shape.block, shape.block.size());
    EXPECT_EQ(tight.doublingLevels > 0, shape.needsDoubling);
    EXPECT_EQ(SameValues(tight.sa, want), "");
    // With room to spare the same block takes the induced sort at every level.
    Sorted roomy = Fallback(shape.block, 8 * shape.block.size());
    EXPECT_EQ(roomy.doublingLevels, 0);
    EXPECT_EQ(SameValues(roomy.sa, want), "");
  }
}

TEST(FallbackSuffixSort, ShortBlocks) {
  for (const Bytes& block : {Bytes{7}, Bytes{1, 2}, Bytes{2, 1}, Bytes{0, 0, 0}, Bytes{9, 1, 9, 1, 9},
                             Bytes{1, 200, 2, 150, 1, 200, 3}}) {
    EXPECT_EQ(SameValues(Fallback(block, block.size()).sa, ReferenceSuffixArray(block)), "");
  }
}

}  // namespace
