// The inverse transform gives back the block from its transformed block and primary index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "transform/inverse.h"

namespace {

// The transformed block of `block` in the order of left contexts, by the plainest sort: compare
// the contexts read backwards from each position; a context that runs out sorts first.
std::vector<uint8_t> ReferenceTransform(const std::vector<uint8_t>& block, int32_t& primary) {
  int32_t n = static_cast<int32_t>(block.size());
  std::vector<int32_t> rows(n);
  std::iota(rows.begin(), rows.end(), 0);
  std::sort(rows.begin(), rows.end(), [&](int32_t u, int32_t v) {
    for (int32_t a = u, b = v; a >= 0 && b >= 0; --a, --b) {
      if (block[a] != block[b]) return block[a] < block[b];
    }
    return u < v;
  });
  std::vector<uint8_t> out(n);
  for (int32_t i = 0; i < n; ++i) {
    int32_t v = rows[i];
    if (v == n - 1) primary = i;
    out[i] = v == n - 1 ? block[0] : block[v + 1];
  }
  return out;
}

std::vector<uint8_t> Undo(const std::vector<uint8_t>& transformed, int32_t primary, bool packed) {
  std::vector<int32_t> links(transformed.size() + 1, -7);
  FILE* f = std::tmpfile();
  UndoTransform(transformed.data(), static_cast<int32_t>(transformed.size()), primary, links.data(),
                f, packed);
  std::vector<uint8_t> back(static_cast<size_t>(std::ftell(f)));
  std::rewind(f);
  EXPECT_EQ(std::fread(back.data(), 1, back.size(), f), back.size());
  std::fclose(f);
  return back;
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(Inverse, WorkedExamplesDecodeAsGiven) {
  struct Case {
    const char* transformed;
    int32_t primary;
    const char* block;
  } cases[] = {{"nnbaaa", 2, "banana"}, {"ba", 1, "ab"}, {"ba", 0, "ba"},
               {"cab", 0, "cba"},       {"aba", 2, "aab"}, {"x", 0, "x"}};
  for (const Case& c : cases) {
    for (bool packed : {true, false}) {
      EXPECT_EQ(Undo(Bytes(c.transformed), c.primary, packed), Bytes(c.block))
          << c.block << " packed=" << packed;
    }
  }
}

TEST(Inverse, UndoesTheReferenceOrderOfManyBlockShapes) {
  std::mt19937 rng(12345);
  std::vector<std::vector<uint8_t>> blocks;
  for (int32_t n : {1, 2, 3, 17, 255, 256, 1000, 5000}) {
    for (int alphabet : {1, 2, 4, 256}) {
      std::vector<uint8_t> b(n);
      for (auto& x : b) x = static_cast<uint8_t>(rng() % alphabet);
      blocks.push_back(b);
    }
  }
  std::vector<uint8_t> zeros(300, 0);
  zeros.push_back(9);
  zeros.insert(zeros.end(), 50, 0);
  blocks.push_back(zeros);
  for (const auto& b : blocks) {
    int32_t primary = -1;
    std::vector<uint8_t> t = ReferenceTransform(b, primary);
    for (bool packed : {true, false}) {
      EXPECT_EQ(Undo(t, primary, packed), b) << "n=" << b.size() << " packed=" << packed;
    }
  }
}
