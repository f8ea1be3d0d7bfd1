// SPDX-License-Identifier: MIT
// The forward transform against an independent reference order: for every block shape, the
// symbols and primary index of BlockSortTransform must equal those of a plain sort of the
// positions by their left contexts (read backwards, a shorter context first), both on the
// comparison sorts and on the fallback suffix sort, forced or reached when the work budget runs
// out part-way through a block.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/context.h"
#include "transform/morvel3.h"
#include "support/generate.h"
#include "support/quen_run.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Transformed {
  Bytes out;
  int32_t primary;
  bool aborted = false;  // the comparison sorts gave the block up to the fallback
  bool early = false;    // ... by the pace check, before the budget ran out
  int64_t workLeft = 0;  // of the budget when the comparison sorts ended
};

// The reference: positions sorted by their left contexts with an ordinary comparison sort.
Transformed Reference(const Bytes& block) {
  int32_t n = static_cast<int32_t>(block.size());
  Bytes rev(block.rbegin(), block.rend());  // the left context of v is rev[n - 1 - v ..]
  std::vector<int32_t> pos(n);
  for (int32_t i = 0; i < n; ++i) pos[i] = i;
  std::sort(pos.begin(), pos.end(), [&](int32_t u, int32_t v) {
    size_t lu = u + 1, lv = v + 1;
    int c = std::memcmp(&rev[n - 1 - u], &rev[n - 1 - v], std::min(lu, lv));
    return c != 0 ? c < 0 : lu < lv;
  });
  Transformed t{Bytes(n), -1};
  for (int32_t i = 0; i < n; ++i) {
    int32_t v = pos[i];
    if (v == n - 1) t.primary = i;
    t.out[i] = v == n - 1 ? block[0] : block[v + 1];
  }
  return t;
}

enum class Mode { kComparison, kForcedFallback, kTinyBudget, kAmpleBudget };

// Runs the transform as the program sets it up: working memory for a block of this size.
// workPerByte, when not 0, replaces the mode's budget.
Transformed RunTransform(const Bytes& block, Mode mode, int32_t workPerByte = 0) {
  int32_t n = static_cast<int32_t>(block.size());
  EncoderContext* context = CreateEncoder(n);
  EXPECT_NE(context, nullptr);
  std::memcpy(EncoderText(*context), block.data(), block.size());
  BlockSorter& sorter = *context->block.sorter;
  sorter.forceFallback = mode == Mode::kForcedFallback;
  sorter.workPerByte = mode == Mode::kTinyBudget    ? 1
                       : mode == Mode::kAmpleBudget ? 1 << 20
                                                    : kDefaultWorkPerByte;
  if (workPerByte != 0) sorter.workPerByte = workPerByte;
  Transformed t{Bytes(n), -1};
  t.primary = BlockSortTransform(sorter, EncoderText(*context), n, t.out.data());
  t.aborted = sorter.sortAborted;
  t.early = sorter.switchedEarly;
  t.workLeft = sorter.sortWorkLeft;
  DestroyEncoder(context);
  return t;
}

Bytes Random(size_t n, uint32_t seed, int alphabet = 256) {
  std::mt19937 g(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(g() % alphabet);
  return b;
}

Bytes Periodic(size_t period, size_t n, uint32_t seed) {
  Bytes unit = Random(period, seed);
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = unit[i % period];
  return b;
}

void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// A stretch with period d embedded twice in noise: the deep sorts of the second copy find
// partners d bytes away and anchors in the first.
Bytes RepeatAtDistance(size_t d, uint32_t seed) {
  Bytes b = Random(300, seed);
  Bytes stretch = Periodic(d, 700, seed + 1);
  Append(b, stretch);
  Append(b, Random(200, seed + 2));
  Append(b, stretch);
  Append(b, Random(100, seed + 3));
  Bytes copy(b.begin() + 250, b.begin() + 700);  // the stretch with noise on both sides
  Append(b, copy);
  return b;
}

// zeros(z1), A, noise, zeros(z2), A, noise: contexts of the first A run out into the zeros in
// front of the block while those of the second still agree with them.
Bytes ZeroRunThenRecurring(size_t z1, size_t z2, uint32_t seed) {
  Bytes a = Random(300, seed);
  Bytes b(z1, 0);
  Append(b, a);
  Append(b, Random(50, seed + 1));
  b.resize(b.size() + z2, 0);
  Append(b, a);
  Append(b, Random(50, seed + 2));
  return b;
}

// Copies of one long chunk, each behind a header drawn from a few variants: the deep ranges hold
// one position per copy and agree far beyond the deep-sort depth, and copies behind equal headers
// agree on more than one chunk, so the pair comparisons meet many distances and stretches.
Bytes Copies(int copies, size_t chunk, int headers, uint32_t seed) {
  Bytes c = Random(chunk, seed);
  std::vector<Bytes> h;
  for (int k = 0; k < headers; ++k) h.push_back(Random(8, seed + 1 + k));
  std::mt19937 g(seed);
  Bytes b;
  for (int i = 0; i < copies; ++i) {
    Append(b, h[g() % headers]);
    Append(b, c);
  }
  return b;
}

// A table of 16-bit little-endian words, nearly all 1 and a few other small values, in noise:
// the deep ranges of the (01, 00) bucket find anchors in their own bucket, and many of their
// partners at the anchor's distance are positions of the very range being sorted.
Bytes WordTable(size_t words, int rarePerMille, uint32_t seed) {
  static const uint8_t kRare[] = {0, 2, 2, 2, 2, 3, 4, 5, 6, 7, 10};
  std::mt19937 g(seed);
  Bytes b = Random(2000, seed + 1);
  for (size_t i = 0; i < words; ++i) {
    uint8_t v = static_cast<int>(g() % 1000) < rarePerMille ? kRare[g() % sizeof kRare] : 1;
    b.push_back(v);
    b.push_back(0);
  }
  Append(b, Random(2000, seed + 2));
  return b;
}

Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Shape {
  std::string name;
  Bytes block;
};

std::vector<Shape> Shapes() {
  std::vector<Shape> s;
  s.push_back({"random", Random(5000, 1)});
  s.push_back({"alphabet2", Random(5000, 2, 2)});
  s.push_back({"alphabet4", Random(5000, 3, 4)});
  s.push_back({"zeros", Bytes(3000, 0)});
  s.push_back({"ones", Bytes(3000, 0xFF)});
  for (size_t p = 1; p <= 40; ++p) s.push_back({"period" + std::to_string(p), Periodic(p, 3000, 10 + p)});
  s.push_back({"period100", Periodic(100, 4000, 7)});
  s.push_back({"period1000", Periodic(1000, 8000, 8)});
  s.push_back({"text", Of(gen::Text(60000, 31))});
  s.push_back({"records", Of(gen::Records(30000, 32))});
  s.push_back({"binary", Of(gen::BinaryTable(40000, 33))});
  for (size_t d = 1; d <= 33; ++d) s.push_back({"repeat" + std::to_string(d), RepeatAtDistance(d, 100 + d)});
  s.push_back({"zeros4100", ZeroRunThenRecurring(4100, 4200, 5)});
  s.push_back({"zeros8100", ZeroRunThenRecurring(8100, 8300, 6)});
  s.push_back({"zerosShortThenLong", ZeroRunThenRecurring(10, 8500, 9)});
  s.push_back({"wordTable1000", WordTable(1000, 20, 14)});
  s.push_back({"wordTable2500", WordTable(2500, 20, 9)});
  s.push_back({"wordTable2500b", WordTable(2500, 30, 13)});
  for (size_t n : {1, 2, 3, 127, 128, 129}) s.push_back({"n" + std::to_string(n), Random(n, 40 + n)});
  Bytes all(256), down(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i), down[i] = static_cast<uint8_t>(255 - i);
  Bytes shuffled = all;
  Rng rng(4);
  Shuffle(shuffled, rng);
  s.push_back({"bytesUp", all});
  s.push_back({"bytesDown", down});
  s.push_back({"bytesShuffled", shuffled});
  // A few copies of one string in noise, its length around the depth at which the short-range
  // sort stops comparing and hands equal runs to the deep sort: the common contexts end just
  // before, at and after that depth.
  for (size_t length = 140; length <= 170; ++length) {
    for (int copies : {3, 6}) {
      s.push_back({"copies" + std::to_string(copies) + "x" + std::to_string(length),
                   Of(gen::CopiesInNoise(copies, length, 1000 * copies + length))});
    }
  }
  return s;
}

std::string ModeName(const testing::TestParamInfo<Mode>& info) {
  const char* names[] = {"Comparison", "ForcedFallback", "TinyBudget", "AmpleBudget"};
  return names[static_cast<int>(info.param)];
}

class TransformOrder : public testing::TestWithParam<Mode> {};

TEST_P(TransformOrder, MatchesReferenceForEveryShape) {
  for (const Shape& shape : Shapes()) {
    SCOPED_TRACE(shape.name);
    Transformed want = Reference(shape.block);
    Transformed got = RunTransform(shape.block, GetParam());
    EXPECT_EQ(got.primary, want.primary);
    EXPECT_EQ(SameBytes(got.out, want.out), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, TransformOrder,
                         testing::Values(Mode::kComparison, Mode::kForcedFallback,
                                         Mode::kTinyBudget, Mode::kAmpleBudget),
                         ModeName);

// Ranges of 2 to 90 copies whose contexts agree for hundreds of bytes: below and above the sizes
// at which the pair sort switches from partitioning to insertion with the repeat cache. With an
// ample budget the comparison sorts must finish them without the fallback.
TEST(TransformOrderCopies, LongCopiesSortWithoutFallback) {
  for (int copies : {2, 10, 11, 40, 64, 65, 90}) {
    for (int headers : {1, 3}) {
      SCOPED_TRACE("copies " + std::to_string(copies) + " headers " + std::to_string(headers));
      Bytes block = Copies(copies, 500, headers, 77 + copies);
      Transformed want = Reference(block);
      Transformed got = RunTransform(block, Mode::kAmpleBudget);
      EXPECT_FALSE(got.aborted);
      EXPECT_EQ(got.primary, want.primary);
      EXPECT_EQ(SameBytes(got.out, want.out), "");
    }
  }
}

// Thousands of peak positions in one bucket whose contexts agree over thousands of bytes (a short
// period, or one string repeated): the comparison sorts hand the block to the fallback at once,
// even with an ample budget, and the order is the one the comparison sorts would give (the
// fallback is checked against the reference above; these blocks are too long for it).
TEST(TransformOrderCopies, LongRepeatsGoStraightToTheFallback) {
  Bytes unit = Random(200, 5);
  Bytes repeated;
  for (int i = 0; i < 1100; ++i) Append(repeated, unit);
  struct Case {
    const char* name;
    Bytes block;
  } cases[] = {{"period2", Periodic(2, 12000, 3)}, {"period7", Periodic(7, 40000, 4)},
               {"200 bytes 1100 times", repeated}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transformed got = RunTransform(c.block, Mode::kAmpleBudget);
    EXPECT_TRUE(got.aborted);
    Transformed want = RunTransform(c.block, Mode::kForcedFallback);
    EXPECT_EQ(got.primary, want.primary);
    EXPECT_EQ(SameBytes(got.out, want.out), "");
  }
}

// `copies` copies of one text of `length` bytes, each with a letter changed at `changes` places
// of its own, as headers copied once per target differ here and there: two copies agree in many
// separate runs at one distance.
Bytes CopiesWithChanges(int copies, size_t length, int changes, uint64_t seed) {
  std::string text = gen::Text(length, seed);
  Rng rng(seed + 1);
  Bytes b;
  for (int i = 0; i < copies; ++i) {
    Bytes copy(text.begin(), text.end());
    for (int k = 0; k < changes; ++k) {
      copy[rng.Below(static_cast<uint32_t>(length))] = static_cast<uint8_t>('a' + rng.Below(26));
    }
    Append(b, copy);
  }
  return b;
}

// Many copies of a long text that differ at a few places: the pair sort compares copies over
// many separate runs at each distance between two copies, and must not read a run again for
// every comparison in it. The comparison sorts finish these blocks, in the fallback's order,
// within budgets that a cache of one run per distance overran 40 to 100 times (8 copies: 484
// units per byte against the default 12; 24 copies: 1213 against 100).
TEST(TransformOrderCopies, CopiesThatDifferHereAndThereSortWithinTheBudget) {
  struct Case {
    int copies;
    size_t length;
    int changes;
    int32_t workPerByte;
  } cases[] = {{8, 128 << 10, 16, kDefaultWorkPerByte}, {24, 48 << 10, 6, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE("copies " + std::to_string(c.copies));
    Bytes block = CopiesWithChanges(c.copies, c.length, c.changes, 7);
    Transformed got = RunTransform(block, Mode::kComparison, c.workPerByte);
    EXPECT_FALSE(got.aborted);
    Transformed want = RunTransform(block, Mode::kForcedFallback);
    EXPECT_EQ(got.primary, want.primary);
    EXPECT_EQ(SameBytes(got.out, want.out), "");
  }
}

// Blocks of 1 MiB or more whose comparison sorts spend the budget much faster than they sort
// their peak positions go to the fallback as soon as that shows, long before the budget runs
// out, and give the fallback's order; a block one byte shorter than that is left to the budget
// alone. (The 8 copies above, 1 MiB, spend it more slowly and finish.) Noise of bytes below the
// text's letters in front of the copies puts a third of the peak positions in buckets that sort
// first and cheaply, so that the pace shows only at a later check.
TEST(TransformOrderCopies, LargeBlocksThatSpendTheBudgetFastSwitchEarly) {
  struct Case {
    int copies;
    size_t length;
    int changes;
    size_t noise;  // random bytes below 64 in front of the copies
    size_t cut;    // bytes dropped from the end
    bool early;
  } cases[] = {{16, 64 << 10, 8, 0, 0, true}, {24, 48 << 10, 6, 0, 0, true},
               {24, 48 << 10, 6, 512 << 10, 0, true}, {16, 64 << 10, 8, 0, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("copies " + std::to_string(c.copies) + " noise " + std::to_string(c.noise) +
                 " cut " + std::to_string(c.cut));
    Bytes block = Random(c.noise, 11, 64);
    Append(block, CopiesWithChanges(c.copies, c.length, c.changes, 7));
    block.resize(block.size() - c.cut);
    Transformed got = RunTransform(block, Mode::kComparison);
    EXPECT_EQ(got.early, c.early);
    if (c.early) {
      EXPECT_TRUE(got.aborted);
      const int64_t budget = int64_t{kDefaultWorkPerByte} * static_cast<int64_t>(block.size());
      EXPECT_GT(got.workLeft, budget / 4);
    }
    Transformed want = RunTransform(block, Mode::kForcedFallback);
    EXPECT_EQ(got.primary, want.primary);
    EXPECT_EQ(SameBytes(got.out, want.out), "");
  }
}

Bytes Of(const char* s) { return Bytes(s, s + std::strlen(s)); }

// The worked examples: block, transformed block, primary index.
TEST(TransformExamples, ShortBlocks) {
  struct Case {
    Bytes in, out;
    int32_t primary;
  };
  const Case cases[] = {
      {Of("banana"), Of("nnbaaa"), 2}, {Of("ab"), Of("ba"), 1},   {Of("ba"), Of("ba"), 0},
      {Of("cba"), Of("cab"), 0},       {Of("aab"), Of("aba"), 2}, {Of("q"), Of("q"), 0},
      {{0, 0, 5, 3}, {0, 5, 0, 3}, 2}, {Of("zzzz"), Of("zzzz"), 3},
  };
  for (Mode mode : {Mode::kComparison, Mode::kForcedFallback}) {
    for (const Case& c : cases) {
      Transformed t = RunTransform(c.in, mode);
      EXPECT_EQ(t.out, c.out) << std::string(c.in.begin(), c.in.end());
      EXPECT_EQ(t.primary, c.primary) << std::string(c.in.begin(), c.in.end());
    }
  }
}

// EncodeBlock reports its progress around the sort, in block order, none for n = 0, and
// prints nothing itself.
TEST(TransformExamples, EncodeBlockReportsProgress) {
  Bytes block = Of("banana");
  EncoderContext* context = CreateEncoder(6);
  ASSERT_NE(context, nullptr);
  Bytes coded;
  SetEncoderOutput(*context, [](void* out, const uint8_t* bytes, size_t count) {
    static_cast<Bytes*>(out)->insert(static_cast<Bytes*>(out)->end(), bytes, bytes + count);
  }, &coded);
  std::string events;
  context->progress = Progress{[](void* log, int64_t index, ProgressPhase phase) {
    *static_cast<std::string*>(log) += std::to_string(index) + "DWH"[phase];
  }, &events};
  BeginEncodeStream(*context);
  // Standard output goes to a scratch file meanwhile (gtest's own capture would take /tmp).
  FILE* capture = ScratchFile();
  ASSERT_NE(capture, nullptr);
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fileno(capture), STDOUT_FILENO), 0);
  for (int round = 0; round < 2; ++round) {
    std::memcpy(EncoderText(*context), block.data(), block.size());
    EXPECT_EQ(EncodeBlock(*context, 6), kBlockOk);
  }
  EXPECT_EQ(EncodeBlock(*context, 0), kBlockOk);
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  EXPECT_EQ(lseek(fileno(capture), 0, SEEK_END), 0) << "the library wrote to standard output";
  std::fclose(capture);
  EXPECT_EQ(events, "0D0W1D1W");
  EXPECT_EQ(context->block.sorter->primaryIndex, 2);
  EXPECT_FALSE(coded.empty());
  DestroyEncoder(context);
}

}  // namespace
