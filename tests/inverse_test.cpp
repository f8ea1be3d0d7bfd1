// SPDX-License-Identifier: MIT
// The inverse transform gives back the block from its transformed block and primary index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "coder/distance.h"
#include "coder/models.h"
#include "coder/rangecoder.h"
#include "common/status.h"
#include "lib/context.h"
#include "support/generate.h"
#include "support/streams.h"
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

// Undoes the transform with the given walk; *whole tells whether the rows formed one chain (the
// bytes are given back only then). The links are exactly as long as the walk may use, so that a
// write past them shows under AddressSanitizer; guard bytes after the text and the spare buffer
// must stay as they were.
std::vector<uint8_t> Undo(std::vector<uint8_t> transformed, int32_t primary, WalkKind kind,
                          bool* whole = nullptr, const WalkHelpers* helpers = nullptr) {
  constexpr size_t kGuard = 1 << 16;
  int32_t n = static_cast<int32_t>(transformed.size());
  transformed.resize(transformed.size() + kGuard, 0xEE);
  std::vector<int32_t> links(static_cast<size_t>(n) + 1, -7);
  std::vector<uint8_t> spare(static_cast<size_t>(n) + kGuard, 0x55);
  auto walk = std::make_unique<InverseWalk>();
  const uint8_t* output = nullptr;
  bool one = walk->UndoTransform(transformed.data(), n, primary, links.data(), spare.data(), n,
                                 kind, &output, helpers);
  if (whole != nullptr) *whole = one;
  EXPECT_TRUE(std::all_of(transformed.begin() + n, transformed.end(),
                          [](uint8_t x) { return x == 0xEE; }));
  EXPECT_TRUE(std::all_of(spare.begin() + n, spare.end(), [](uint8_t x) { return x == 0x55; }));
  if (!one) return {};
  return std::vector<uint8_t>(output, output + n);
}

std::vector<uint8_t> Of(const std::string& s) { return {s.begin(), s.end()}; }

// Helpers on threads of their own: each offer starts up to `threads` of them (0: none runs a
// part), and withdraw waits for them, whether they found anything left to walk or not.
struct ThreadHelpers {
  explicit ThreadHelpers(int32_t count) : threads(count) {}
  int32_t threads;
  std::vector<std::thread> running;
  int32_t offers = 0;
  WalkHelpers Lend() { return WalkHelpers{Offer, Withdraw, this}; }
  static void Offer(void* opaque, void (*part)(void*), void* walk, int32_t most) {
    ThreadHelpers& h = *static_cast<ThreadHelpers*>(opaque);
    ++h.offers;
    for (int32_t i = 0; i < std::min(most, h.threads); ++i) h.running.emplace_back(part, walk);
  }
  static void Withdraw(void* opaque) {
    ThreadHelpers& h = *static_cast<ThreadHelpers*>(opaque);
    for (std::thread& t : h.running) t.join();
    h.running.clear();
  }
};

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
      EXPECT_EQ(Undo(Of(c.transformed), c.primary, kind), Of(c.block))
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
      EXPECT_EQ(SameBytes(Undo(t, primary, kind), b), "") << "n=" << b.size() << " walk " << kind;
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
      EXPECT_EQ(SameBytes(Undo(t, primary, kind, &whole), b), "")
          << "alphabet " << alphabet << ", walk " << kind;
      EXPECT_TRUE(whole);
    }
  }
}

TEST(Inverse, AnyBlockAndPrimaryIndexStayInsideTheBlock) {
  // Damaged archives can pair a transformed block with a primary index that belongs to no
  // block; the walk must then stay inside the rows (the links start as garbage here) and say
  // whether the rows formed one chain. A walk that says so wrote the one block whose transform
  // is t with that primary index.
  std::mt19937 rng(99);
  int wholes = 0, broken = 0;
  for (int trial = 0; trial < 200; ++trial) {
    int32_t n = 1 + static_cast<int32_t>(rng() % 40);
    std::vector<uint8_t> t(n);
    for (auto& x : t) x = static_cast<uint8_t>('a' + rng() % 3);
    int32_t primary = static_cast<int32_t>(rng() % n);
    for (WalkKind kind : {kWalkPlain, kWalkPacked}) {
      bool whole = false;
      std::vector<uint8_t> back = Undo(t, primary, kind, &whole);
      EXPECT_LE(back.size(), static_cast<size_t>(n));
      if (!whole) {
        ++broken;
        continue;
      }
      ++wholes;
      int32_t again = -1;
      ASSERT_EQ(back.size(), static_cast<size_t>(n)) << "walk " << kind;
      EXPECT_EQ(ReferenceTransform(back, again), t) << "walk " << kind;
      EXPECT_EQ(again, primary) << "walk " << kind;
    }
  }
  EXPECT_GT(wholes, 10);
  EXPECT_GT(broken, 10);
  // A long random transformed block is no block at all: its rows make many cycles.
  std::vector<uint8_t> t((1 << 19) + 5);
  for (auto& x : t) x = static_cast<uint8_t>(rng());
  ASSERT_EQ(ChooseWalk(static_cast<int32_t>(t.size()), static_cast<int32_t>(t.size())),
            kWalkChains);
  for (WalkKind kind : {kWalkChains, kWalkWideChains}) {
    bool whole = true;
    Undo(t, 77, kind, &whole);
    EXPECT_FALSE(whole) << "walk " << kind;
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

// A chained walk shared with helper threads gives the block back as the caller's lanes alone do,
// however many threads join it (none, one, fifteen); a block that is no block is found so by the
// shared walk too, inside its buffers. Below kMinSharedWalk rows nothing is offered.
TEST(Inverse, ASharedChainedWalkGivesTheSameBlock) {
  std::mt19937 rng(12);
  std::vector<uint8_t> b(kMinSharedWalk + 5000);
  for (size_t i = 0; i < b.size();) {
    uint8_t x = static_cast<uint8_t>(rng() % 8 * (rng() % 32));
    for (size_t run = 1 + rng() % 5; run > 0 && i < b.size(); --run) b[i++] = x;
  }
  int32_t primary = -1;
  std::vector<uint8_t> t = SuffixSortTransform(b, primary);
  std::vector<uint8_t> noise(b.size());
  for (auto& x : noise) x = static_cast<uint8_t>(rng());
  for (int32_t threads : {0, 1, 15}) {
    ThreadHelpers helpers{threads};
    WalkHelpers lent = helpers.Lend();
    bool whole = false;
    EXPECT_EQ(SameBytes(Undo(t, primary, kWalkChains, &whole, &lent), b), "") << threads;
    EXPECT_TRUE(whole);
    EXPECT_GT(helpers.offers, 0);
    Undo(noise, 77, kWalkChains, &whole, &lent);
    EXPECT_FALSE(whole) << threads;
  }
  ThreadHelpers helpers{15};
  WalkHelpers lent = helpers.Lend();
  std::vector<uint8_t> small(b.begin(), b.begin() + kMinSharedWalk - 1);
  std::vector<uint8_t> ts = SuffixSortTransform(small, primary);
  EXPECT_EQ(SameBytes(Undo(ts, primary, kWalkChains, nullptr, &lent), small), "");
  EXPECT_EQ(helpers.offers, 0);
}

// Blocks of more than 2^23 rows need marks beyond bit 23 of a packed word, and blocks of 2^24
// rows or more need wide words: the walk that ChooseWalk picks for them, in the memory that
// unpacking hands over (n + 1 links, a spare buffer of the block size), gives the block back.
// The plain walk takes wide words too and is checked on the same blocks, and the chained walk
// shared with three helper threads as well.
TEST(InverseSlow, LargeBlocksTakeTheChainedWalk) {
  Rng rng(23);
  struct Case {
    int32_t n;
    WalkKind kind;
  } cases[] = {{(1 << 23) + 4321, kWalkChains}, {(1 << 24) + 4321, kWalkWideChains}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    // Runs of bytes of a skewed alphabet, so that groups of very different sizes meet.
    std::vector<uint8_t> b(static_cast<size_t>(c.n));
    for (size_t i = 0; i < b.size();) {
      uint8_t x = static_cast<uint8_t>(rng.Below(256) * rng.Below(256) >> 8);
      for (size_t run = 1 + rng.Below(6); run > 0 && i < b.size(); --run) b[i++] = x;
    }
    ASSERT_EQ(ChooseWalk(c.n, c.n), c.kind);
    int32_t primary = -1;
    std::vector<uint8_t> t = SuffixSortTransform(b, primary);
    for (WalkKind kind : {c.kind, kWalkPlain}) {
      bool whole = false;
      EXPECT_EQ(SameBytes(Undo(t, primary, kind, &whole), b), "") << "walk " << kind;
      EXPECT_TRUE(whole);
    }
    ThreadHelpers helpers(3);
    WalkHelpers lent = helpers.Lend();
    bool whole = false;
    EXPECT_EQ(SameBytes(Undo(t, primary, c.kind, &whole, &lent), b), "") << "shared walk";
    EXPECT_TRUE(whole);
    // The same block with one byte changed has rows that form no single chain.
    t[t.size() / 3] ^= 1;
    whole = true;
    Undo(t, primary, c.kind, &whole);
    EXPECT_FALSE(whole);
    whole = true;
    Undo(t, primary, c.kind, &whole, &lent);
    EXPECT_FALSE(whole);
  }
}

namespace {

// A one-block stored-file stream whose block is the transformed block t with primary index
// `primary` as given (which may lie outside the block), then the block of length 0.
Bytes WriteStream(const std::vector<uint8_t>& t, int32_t primary) {
  std::vector<int32_t> positions(t.size() + 1);
  std::vector<uint8_t> symbols(t.size());
  models.symbolBuffer = symbols.data();
  StartOutput();
  RcReset(rc);
  ResetModels(models);
  DcStartBlock(rc, models, positions.data(), static_cast<int32_t>(t.size()));
  for (uint8_t x : t) DcEncodeSymbol(models, x);
  DcFinishBlock(rc, models);
  EncodeNumber(rc, models, primary, 0, 0);
  ResetModels(models);
  DcStartBlock(rc, models, positions.data(), 0);
  FlushOutput();
  Bytes coded = Output();
  return coded;
}

}  // namespace

TEST(Inverse, DecodeBlockRefusesAPrimaryIndexOutsideTheBlock) {
  DecoderContext* d = CreateDecoder(1024);
  ASSERT_NE(d, nullptr);
  std::vector<uint8_t> t = Of("nnbaaa");
  for (int32_t primary : {2, 6, 1000}) {
    SCOPED_TRACE(primary);
    Bytes coded = WriteStream(t, primary);
    SetDecoderInput(*d, coded.data(), coded.size(), true, nullptr, nullptr);
    BeginDecodeStream(*d);
    int32_t n = DecodeBlock(*d, true);
    if (primary < 6) {
      ASSERT_EQ(n, 6);
      EXPECT_EQ(std::vector<uint8_t>(d->output, d->output + n), Of("banana"));
      EXPECT_EQ(DecodeBlock(*d, true), kBlockEnd);
    } else {
      EXPECT_EQ(n, kBlockDamaged);
      EXPECT_EQ(d->rc.status, kStatusBadPrimary);
      EXPECT_EQ(d->output, nullptr);  // nothing given for the damaged block
    }
  }
  DestroyDecoder(d);
}
