// The inverse transform gives back the block from its transformed block and primary index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "coder/distance.h"
#include "coder/models.h"
#include "coder/rangecoder.h"
#include "coder/status.h"
#include "front/memory.h"
#include "transform/fallback.h"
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

// Undoes the transform with the given walk; *whole tells whether the rows formed one chain.
// Guard bytes after the text and the spare buffer must stay as they were.
std::vector<uint8_t> Undo(std::vector<uint8_t> transformed, int32_t primary, WalkKind kind,
                          bool* whole = nullptr) {
  constexpr size_t kGuard = 1 << 16;
  int32_t n = static_cast<int32_t>(transformed.size());
  transformed.resize(transformed.size() + kGuard, 0xEE);
  std::vector<int32_t> links(static_cast<size_t>(n) + 1, -7);
  std::vector<uint8_t> spare(static_cast<size_t>(n) + kGuard, 0x55);
  FILE* f = std::tmpfile();
  bool one = UndoTransform(transformed.data(), n, primary, links.data(), spare.data(), n, f, kind);
  if (whole != nullptr) *whole = one;
  EXPECT_TRUE(std::all_of(transformed.begin() + n, transformed.end(),
                          [](uint8_t x) { return x == 0xEE; }));
  EXPECT_TRUE(std::all_of(spare.begin() + n, spare.end(), [](uint8_t x) { return x == 0x55; }));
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
    for (WalkKind kind : {kWalkPlain, kWalkPacked}) {
      EXPECT_EQ(Undo(Bytes(c.transformed), c.primary, kind), Bytes(c.block))
          << c.block << " walk " << kind;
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
    for (WalkKind kind : {kWalkPlain, kWalkPacked}) {
      EXPECT_EQ(Undo(t, primary, kind), b) << "n=" << b.size() << " walk " << kind;
    }
  }
}

TEST(Inverse, ChainedWalkStitchesItsSegmentsInOrder) {
  // Long enough for the chained walk: random bytes, a small alphabet, and long runs.
  std::mt19937 rng(4);
  for (int alphabet : {256, 3, 1}) {
    // alphabet 1 stands for runs of random bytes with random lengths up to 40.
    std::vector<uint8_t> b((1 << 19) + 4097);
    for (size_t i = 0; i < b.size();) {
      size_t run = alphabet == 1 ? 1 + rng() % 40 : 1;
      uint8_t x = static_cast<uint8_t>(rng() % (alphabet == 1 ? 256 : alphabet));
      for (; run > 0 && i < b.size(); --run) b[i++] = x;
    }
    ASSERT_EQ(ChooseWalk(static_cast<int32_t>(b.size()), static_cast<int32_t>(b.size())),
              kWalkChains);
    int32_t primary = -1;
    std::vector<uint8_t> t = ReferenceTransform(b, primary);
    for (WalkKind kind : {kWalkChains, kWalkWideChains}) {
      bool whole = false;
      EXPECT_TRUE(Undo(t, primary, kind, &whole) == b) << "alphabet " << alphabet << ", walk "
                                                        << kind;
      EXPECT_TRUE(whole);
    }
  }
}

TEST(Inverse, AnyBlockAndPrimaryIndexStayInsideTheBlock) {
  // Damaged archives can pair a transformed block with a primary index that belongs to no
  // block; the walk must then stay inside the rows (the links start as garbage here) and say
  // whether the rows formed one chain.
  std::mt19937 rng(99);
  for (int trial = 0; trial < 200; ++trial) {
    int32_t n = 1 + static_cast<int32_t>(rng() % 40);
    std::vector<uint8_t> t(n);
    for (auto& x : t) x = static_cast<uint8_t>('a' + rng() % 3);
    int32_t primary = static_cast<int32_t>(rng() % n);
    for (WalkKind kind : {kWalkPlain, kWalkPacked}) {
      bool whole = false;
      size_t written = Undo(t, primary, kind, &whole).size();
      EXPECT_TRUE(whole ? written == static_cast<size_t>(n) : written <= static_cast<size_t>(n));
    }
  }
  // A long random transformed block is no block at all: its rows make many cycles.
  std::vector<uint8_t> t((1 << 19) + 5);
  for (auto& x : t) x = static_cast<uint8_t>(rng());
  ASSERT_EQ(ChooseWalk(static_cast<int32_t>(t.size()), static_cast<int32_t>(t.size())),
            kWalkChains);
  for (WalkKind kind : {kWalkChains, kWalkWideChains}) {
    bool whole = true;
    EXPECT_LE(Undo(t, 77, kind, &whole).size(), t.size()) << "walk " << kind;
    EXPECT_FALSE(whole);
  }
}

namespace {

// The transformed block and primary index of a long block, by the linear-time suffix sort of the
// reversed block (row i holds position n - 1 - sa[i]).
std::vector<uint8_t> SuffixSortTransform(const std::vector<uint8_t>& block, int32_t& primary) {
  int32_t n = static_cast<int32_t>(block.size());
  std::vector<int32_t> sa(block.size() + 1);
  std::vector<uint8_t> scratch(block.size());
  FallbackSuffixSort(block.data(), n, sa.data(), scratch.data(), scratch.size());
  std::vector<uint8_t> out(block.size());
  for (int32_t i = 0; i < n; ++i) {
    int32_t v = n - 1 - sa[i];
    if (v == n - 1) primary = i;
    out[i] = v == n - 1 ? block[0] : block[v + 1];
  }
  return out;
}

}  // namespace

// Blocks of more than 2^23 rows need marks beyond bit 23 of a packed word, and blocks of 2^24
// rows or more need wide words: the walk that ChooseWalk picks for them, in the memory that
// unpacking hands over (n + 1 links, a spare buffer of the block size), gives the block back.
TEST(InverseSlow, LargeBlocksTakeTheChainedWalk) {
  std::mt19937 rng(23);
  struct Case {
    int32_t n;
    WalkKind kind;
  } cases[] = {{(1 << 23) + 4321, kWalkChains}, {(1 << 24) + 4321, kWalkWideChains}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    // Runs of bytes of a skewed alphabet, so that groups of very different sizes meet.
    std::vector<uint8_t> b(static_cast<size_t>(c.n));
    for (size_t i = 0; i < b.size();) {
      uint8_t x = static_cast<uint8_t>((rng() % 256) * (rng() % 256) >> 8);
      for (size_t run = 1 + rng() % 6; run > 0 && i < b.size(); --run) b[i++] = x;
    }
    ASSERT_EQ(ChooseWalk(c.n, c.n), c.kind);
    int32_t primary = -1;
    std::vector<uint8_t> t = SuffixSortTransform(b, primary);
    bool whole = false;
    EXPECT_TRUE(Undo(t, primary, c.kind, &whole) == b);
    EXPECT_TRUE(whole);
    // The same block with one byte changed has rows that form no single chain.
    t[t.size() / 3] ^= 1;
    EXPECT_LE(Undo(t, primary, c.kind, &whole).size(), b.size());
    EXPECT_FALSE(whole);
  }
}

namespace {

// A one-block stored-file stream whose block is the transformed block t with primary index
// `primary` as given (which may lie outside the block), then the block of length 0.
void WriteStream(FILE* f, const std::vector<uint8_t>& t, int32_t primary) {
  RcAttach(1, f);
  RcReset();
  ResetModels(models);
  DcStartBlock(models, positionArray, static_cast<int32_t>(t.size()));
  for (uint8_t x : t) DcEncodeSymbol(models, x);
  DcFinishBlock(models);
  EncodeNumber(models, primary, 0, 0);
  ResetModels(models);
  DcStartBlock(models, positionArray, 0);
  RcFlush();
  std::rewind(f);
}

}  // namespace

TEST(Inverse, DecodeBlockRefusesAPrimaryIndexOutsideTheBlock) {
  blockSize = 1024;
  FILE* f = std::tmpfile();
  ASSERT_TRUE(AllocateBuffers(2, f));
  std::vector<uint8_t> t = Bytes("nnbaaa");
  for (int32_t primary : {2, 6, 1000}) {
    SCOPED_TRACE(primary);
    std::rewind(f);
    WriteStream(f, t, primary);
    RcAttach(2, f);
    RcReset();
    ClearStatus();
    FILE* out = std::tmpfile();
    int32_t n = DecodeBlock(BlockStart(), out);
    if (primary < 6) {
      EXPECT_EQ(n, 6);
      EXPECT_EQ(std::ftell(out), 6);  // b a n a n a
    } else {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(decodeStatus, kStatusBadPrimary);
      EXPECT_EQ(std::ftell(out), 0);  // nothing written for the damaged block
    }
    std::fclose(out);
  }
  ClearStatus();
  FreeBuffers();
  std::fclose(f);
}
