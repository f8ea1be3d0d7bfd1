// SPDX-License-Identifier: MIT
// Number coding in contexts: the fixed vectors in both directions with the model states they
// leave, frequency-table adaptation, the limits of the probabilities, random round trips, and
// the refusal of damaged input.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "coder/models.h"
#include "coder/rangecoder.h"
#include "common/status.h"
#include "support/generate.h"
#include "support/streams.h"

namespace {

Bytes EncodeAll(const std::vector<Num>& nums) { return EncodeSegments({nums}); }

// Decodes nums' contexts from bytes; checks the numbers and that exactly the bytes were read.
void ExpectDecodes(const Bytes& bytes, const std::vector<Num>& nums) {
  StartDecoding(bytes);
  for (size_t i = 0; i < nums.size(); ++i) {
    EXPECT_EQ(DecodeNumber(rc, models, nums[i].symbol, nums[i].flag), nums[i].n) << "number " << i;
  }
  EXPECT_EQ(InputConsumed(), static_cast<long>(bytes.size()));
  EXPECT_FALSE(rc.pastEnd);
  EXPECT_EQ(rc.status, kStatusOk);
}

// The adaptive tables, without the context pointers.
struct Tables {
  std::vector<uint8_t> raw;
};
Tables Snapshot(const ModelSet& m) {
  Tables t;
  auto add = [&t](const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    t.raw.insert(t.raw.end(), b, b + n);
  };
  for (const SymbolRecord& r : m.symbols) {
    add(&r.bitAvg, 1);
    add(&r.ownFreq, sizeof r.ownFreq);
    add(r.ownPrefix, sizeof r.ownPrefix);
  }
  add(m.sharedFreq, sizeof m.sharedFreq);
  add(m.sharedPrefix, sizeof m.sharedPrefix);
  add(m.coder.lowBits, sizeof m.coder.lowBits);
  return t;
}

struct Vector {
  std::vector<Num> nums;
  Bytes bytes;
  std::vector<int> bitAvgs;  // bitAvg of the number's context symbol after each number
};

const Vector kVectors[] = {
    {{{0, 0, 0}}, {0x00, 0x00, 0x00, 0x00}, {0}},
    {{{8, 0, 0}}, {0x7F, 0xFF, 0xF8, 0x00}, {2}},
    {{{5, 0, 0}, {300, 0, 0}, {0, 0, 0}}, {0x5F, 0xC9, 0xEC, 0x48, 0x00, 0x00}, {1, 5, 2}},
    {{{1000000, 65, 1}, {7, 65, 1}, {7, 65, 0}},
     {0xFF, 0xFF, 0x30, 0x98, 0xB1, 0x5D, 0x1F, 0xBF, 0x0C},
     {10, 6, 4}},
};

TEST(NumberCoding, VectorsCodeBitExactAndDecodeToTheSameModelState) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(testing::Message() << "first number " << v.nums[0].n);
    StartOutput();
    RcReset(rc);
    ResetModels(models);
    for (size_t i = 0; i < v.nums.size(); ++i) {
      EncodeNumber(rc, models, v.nums[i].n, v.nums[i].symbol, v.nums[i].flag);
      EXPECT_EQ(models.symbols[v.nums[i].symbol].bitAvg, v.bitAvgs[i]) << "number " << i;
    }
    FlushOutput();
    EXPECT_EQ(Output(), v.bytes);
    Tables encoded = Snapshot(models);
    ExpectDecodes(v.bytes, v.nums);
    EXPECT_EQ(SameBytes(Snapshot(models).raw, encoded.raw), "") << "decoder adapted differently";
  }
}

TEST(NumberCoding, ModelStatesAfterTheFirstTwoVectors) {
  EncodeAll({{0, 0, 0}});
  const FreqTable& shared = models.sharedFreq[0][0];
  const FreqTable& own = models.symbols[0].ownFreq;
  for (const FreqTable* t : {&shared, &own}) {
    EXPECT_EQ(t->f[0], 11);
    EXPECT_EQ(t->f[1], 4);
    EXPECT_EQ(t->f[2], 1);
  }
  EXPECT_EQ(models.sharedPrefix[0][0][0], 2080);
  EXPECT_EQ(models.symbols[0].ownPrefix[0], 2304);

  EncodeAll({{8, 0, 0}});
  EXPECT_EQ(models.sharedPrefix[0][0][0], 2016);  // more at index 0
  EXPECT_EQ(models.symbols[0].ownPrefix[0], 1792);
  EXPECT_EQ(models.sharedPrefix[0][0][1], 2080);  // stop at index 1
  EXPECT_EQ(models.symbols[0].ownPrefix[1], 2304);
  for (int j = 0; j < 3; ++j) EXPECT_EQ(models.coder.lowBits[1][j], 2056) << j;
  EXPECT_EQ(models.coder.lowBits[1][3], 2048);
  EXPECT_EQ(models.sharedFreq[0][0].f[0], 8);  // no small symbol was coded
}

TEST(NumberCoding, UpdateFreqAddsAndHalvesAtOnce) {
  struct Case {
    uint16_t before[9];
    int32_t k, shift;
    uint16_t after[9];
  };
  const Case cases[] = {
      // The example: 4095 + 3 reaches 4098 and is halved, no count below 1.
      {{4095, 1, 1, 1, 1, 1, 1, 1, 4088}, 8, 12, {2053, 1, 1, 1, 1, 1, 1, 1, 2046}},
      // Exactly 4096 is halved too; odd counts round up.
      {{4093, 3, 1, 1, 1, 1, 1, 1, 4084}, 1, 12, {2051, 3, 1, 1, 1, 1, 1, 1, 2042}},
      // The own tables' increment grows with the total: (4000 >> 7) + 3 = 34, no halving.
      {{4000, 993, 1000, 1000, 1000, 1, 1, 1, 4}, 5, 7, {4034, 993, 1000, 1000, 1000, 35, 1, 1, 4}},
      {{8, 1, 1, 1, 1, 1, 1, 1, 1}, 3, 7, {11, 1, 1, 4, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    FreqTable t;
    std::memcpy(t.f, c.before, sizeof t.f);
    UpdateFreq(t, c.k, c.shift);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(t.f[i], c.after[i]) << "total " << c.before[0] << " i " << i;
  }
}

TEST(NumberCoding, SmallSymbolAndLowBitBoundaries) {
  // 7 is the largest small symbol (count[8] moves), 8 the smallest number with low bits.
  EncodeAll({{7, 3, 0}});
  EXPECT_EQ(models.symbols[3].ownFreq.f[8], 4);
  EXPECT_EQ(models.symbols[3].bitAvg, 1);
  EncodeAll({{8, 3, 0}});
  EXPECT_EQ(models.symbols[3].ownFreq.f[0], 8);
  EXPECT_EQ(models.coder.lowBits[1][0], 2056);
}

TEST(NumberCoding, LowBitsOfTheShortestAndLongestLengthsRoundTrip) {
  // 4 bits (three low bits) and 30 bits (29 low bits, the most a number has), each with its low
  // bits all 0, all 1 and alternating, so that a bit decoded into the wrong place shows.
  const int32_t kTop = 1 << 29;
  const std::vector<Num> nums = {
      {8, 1, 0},           {15, 1, 0},           {10, 1, 1},           {13, 2, 1},
      {kTop, 3, 0},        {2 * kTop - 1, 4, 0}, {kTop | 0x0AAAAAAA, 5, 1},
      {kTop | 0x15555555, 6, 1},                 {9, 3, 0},            {2 * kTop - 2, 1, 0},
  };
  Bytes bytes = EncodeAll(nums);
  ExpectDecodes(bytes, nums);
}

TEST(NumberCoding, ProbabilitiesSaturateAtTheirLimits) {
  // 2^20 - 1 has 20 bits, all of them 1; 2^20 has 21 bits, the low ones 0.
  // Context 66 passes through shared row 19 on its way to 20, so it goes first.
  std::vector<Num> nums(2000, Num{1 << 20, 66, 1});
  nums.insert(nums.end(), 2000, Num{(1 << 20) - 1, 65, 1});
  Bytes bytes = EncodeAll(nums);
  // The running average settles at 19: (19 + 20) >> 1.
  ASSERT_EQ(models.symbols[65].bitAvg, 19);
  EXPECT_EQ(models.sharedPrefix[1][19][0], 63);
  EXPECT_EQ(models.symbols[65].ownPrefix[0], 7);
  EXPECT_EQ(models.symbols[65].ownPrefix[17], 4089);  // stop for 20 bits
  EXPECT_EQ(models.sharedPrefix[1][19][17], 4033);
  for (int j = 0; j < 19; ++j) EXPECT_EQ(models.coder.lowBits[17][j], 255) << j;
  for (int j = 0; j < 20; ++j) EXPECT_EQ(models.coder.lowBits[18][j], 3841) << j;
  ExpectDecodes(bytes, nums);
}

TEST(NumberCoding, RandomNumbersInRandomContextsRoundTrip) {
  std::mt19937 rng(7);
  std::vector<Num> nums;
  for (int i = 0; i < 20000; ++i) {
    int bits = static_cast<int>(rng() % 30);  // 0 .. 29 bits: up to 2^29 - 1
    int32_t n = bits == 0 ? 0 : static_cast<int32_t>((rng() | (1u << (bits - 1))) & ((1u << bits) - 1));
    if (i % 3 == 0) n = static_cast<int32_t>(rng() % 9);  // plenty of small symbols
    nums.push_back({n, static_cast<int32_t>(rng() % 6 == 0 ? rng() % 256 : rng() % 4),
                    static_cast<int32_t>(rng() % 2)});
  }
  // Keep every context's running average within its tables, as real blocks do.
  std::vector<int> avg(256, 0);
  for (Num& x : nums) {
    while (((avg[x.symbol] + 32 - __builtin_clz(static_cast<uint32_t>(x.n) | 1)) >> 1) > 27) x.n >>= 1;
    int b = x.n == 0 ? 0 : 32 - __builtin_clz(static_cast<uint32_t>(x.n));
    avg[x.symbol] = (avg[x.symbol] + b) >> 1;
  }
  Bytes bytes = EncodeAll(nums);
  ExpectDecodes(bytes, nums);
}

TEST(NumberCoding, ResetModelsRestoresEveryTableAndLeavesTheBookkeeping) {
  EncodeAll({{123456, 9, 1}, {3, 200, 0}, {77, 0, 0}});
  models.last[5] = 77;
  models.listCount = 9;
  ResetModels(models);
  EXPECT_EQ(models.last[5], 77);
  EXPECT_EQ(models.listCount, 9);
  EXPECT_EQ(models.coder.rates[0], 6);
  EXPECT_EQ(models.coder.rates[1], 3);
  EXPECT_EQ(models.coder.rates[2], 12);
  EXPECT_EQ(models.coder.rates[3], 7);
  auto fresh = [](const FreqTable& t) {
    bool ok = t.f[0] == 8;
    for (int k = 1; k <= 8; ++k) ok = ok && t.f[k] == 1;
    return ok;
  };
  for (const SymbolRecord& r : models.symbols) {
    EXPECT_EQ(r.bitAvg, 0);
    EXPECT_TRUE(fresh(r.ownFreq));
    for (uint16_t p : r.ownPrefix) EXPECT_EQ(p, 2048);
  }
  for (const auto& row : models.sharedFreq)
    for (const FreqTable& t : row) EXPECT_TRUE(fresh(t));
  for (const auto& rows : models.sharedPrefix)
    for (const auto& row : rows)
      for (uint16_t p : row) EXPECT_EQ(p, 2048);
  for (const auto& row : models.coder.lowBits)
    for (uint16_t p : row) EXPECT_EQ(p, 2048);
}

// Damaged input: each case is a small stream the encoder could not have written for the
// decoder's state; the decoder must refuse it with the right status and return 0.
TEST(NumberCoding, DamagedInputIsRefusedInsideTheTables) {
  // Every decision reads as "more": the prefix would run past the low-bit rows.
  {
    StartInput(Bytes(64, 0xFF));
    rc.status = kStatusOk;
    RcReset(rc);
    ResetModels(models);
    RcPrime(rc);
    EXPECT_EQ(DecodeNumber(rc, models, 0, 0), 0);
    EXPECT_EQ(rc.status, kStatusBadPrefix);
    EXPECT_EQ(models.symbols[0].bitAvg, 0);
  }
  // A small-symbol target beyond the last count: with totals 8 + 9 the pre-divided range leaves
  // a remainder, and an offset inside it matches no symbol.
  {
    StartInput({0x7F, 0xFF, 0xF7, 0xFF, 0, 0, 0, 0});
    rc.status = kStatusOk;
    RcReset(rc);
    ResetModels(models);
    models.symbols[0].ownFreq.f[8] = 2;
    models.symbols[0].ownFreq.f[0] = 9;
    RcPrime(rc);
    EXPECT_EQ(DecodeNumber(rc, models, 0, 0), 0);
    EXPECT_EQ(rc.status, kStatusBadSmallSymbol);
  }
  // A 30-bit number where the running average is already 27 would need shared row 28: the
  // encoder codes it and then refuses the average as a broken invariant.
  {
    StartOutput();
    RcReset(rc);
    ResetModels(models);
    models.symbols[4].bitAvg = 27;
    EncodeNumber(rc, models, 1 << 29, 4, 0);
    ASSERT_NE(models.failure, nullptr);
    EXPECT_STREQ(models.failure->condition, "avg <= kMaxBitAvg");
    EXPECT_EQ(models.symbols[4].bitAvg, 27);
    models.failure = nullptr;
    FlushOutput();
    Bytes bytes = Output();
    StartInput(bytes);
    rc.status = kStatusOk;
    RcReset(rc);
    ResetModels(models);
    models.symbols[4].bitAvg = 27;
    RcPrime(rc);
    EXPECT_EQ(DecodeNumber(rc, models, 4, 0), 0);
    EXPECT_EQ(rc.status, kStatusBadPrefix);
    EXPECT_EQ(models.symbols[4].bitAvg, 27);
  }
  rc.status = kStatusOk;
}

}  // namespace
