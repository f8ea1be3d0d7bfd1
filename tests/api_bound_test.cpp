// SPDX-License-Identifier: MIT
// quen_encode_bound against what inputs built to fight the models really take: families that
// defeat each model (noise over changing alphabets, runs and distances of alternating bit
// lengths, every pair of byte values once) and a hill climb from noise that keeps every byte
// change that makes the coded stream longer. Also the amortized costs the bound rests on,
// worked out again from the adaptation rules of the models. Relies on quen.h and lib/bound.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/bound.h"
#include "quen.h"
#include "support/generate.h"

namespace {

size_t CodedSize(quen_encoder* e, const std::string& data, uint32_t blockSize) {
  std::string out(quen_encode_bound(data.size(), blockSize), '\0');
  size_t size = 0;
  EXPECT_EQ(quen_encode(e, &out[0], out.size(), &size, data.data(), data.size()), QUEN_OK);
  return size;
}

// Noise whose alphabet changes every `every` bytes between 2^1 and 2^8 values: the shared
// tables, chosen by the running bit length, keep meeting numbers of another size.
std::string ChangingAlphabets(size_t n, size_t every, uint64_t seed) {
  Rng rng(seed);
  std::string s(n, '\0');
  uint32_t bits = 8;
  for (size_t i = 0; i < n; ++i) {
    if (i % every == 0) bits = 1 + rng.Below(8);
    s[i] = static_cast<char>(rng.Next() & ((1u << bits) - 1));
  }
  return s;
}

// Byte values drawn from a small set and from the whole range in turn, one or the other by a
// coin: after the sort the distances swing between tiny and large, against the prefix models.
std::string SwingingDistances(size_t n, uint64_t seed) {
  Rng rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>((rng.Next() & 1) != 0 ? rng.Below(4) : rng.Byte());
  }
  return s;
}

// Every ordered pair of byte values once (a de Bruijn sequence of order 2), repeated.
std::string EveryPair(size_t n) {
  std::string cycle;
  std::vector<bool> seen(65536, false);
  uint32_t last = 0;
  cycle.push_back('\0');
  for (size_t k = 1; k < 65536; ++k) {
    uint32_t next = 255;
    while (seen[(last << 8) | next] && next > 0) --next;
    seen[(last << 8) | next] = true;
    cycle.push_back(static_cast<char>(next));
    last = next;
  }
  std::string s;
  while (s.size() < n) s += cycle;
  s.resize(n);
  return s;
}

// The largest coded size over single byte changes kept while they lengthen the stream.
std::string HillClimb(quen_encoder* e, std::string data, uint32_t blockSize, int steps,
                      uint64_t seed) {
  Rng rng(seed);
  size_t best = CodedSize(e, data, blockSize);
  for (int i = 0; i < steps; ++i) {
    std::string tried = data;
    for (int k = 0; k < 4; ++k) {
      tried[rng.Below(static_cast<uint32_t>(tried.size()))] = static_cast<char>(rng.Byte());
    }
    const size_t size = CodedSize(e, tried, blockSize);
    if (size >= best) {
      best = size;
      data.swap(tried);
    }
  }
  return data;
}

TEST(ApiBound, HoldsWithRoomForInputsThatFightTheModels) {
  double worst = 0;
  std::string worstName;
  for (uint32_t blockSize : {4096u, 65536u}) {
    quen_encoder* e = quen_encoder_create(nullptr);
    ASSERT_EQ(quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, blockSize), QUEN_OK);
    const size_t n = 4 * size_t{blockSize} + 17;
    struct Input {
      std::string name;
      std::string data;
    };
    std::vector<Input> inputs = {
        {"noise", gen::Noise(n, 1)},
        {"alphabets/64", ChangingAlphabets(n, 64, 2)},
        {"alphabets/1000", ChangingAlphabets(n, 1000, 3)},
        {"swinging", SwingingDistances(n, 4)},
        {"every pair", EveryPair(n)},
        {"runs", gen::Runs(n, 5, 2)},
    };
    if (blockSize == 4096) {
      inputs.push_back({"hill climb", HillClimb(e, gen::Noise(blockSize, 6), blockSize, 300, 7)});
    }
    for (const Input& in : inputs) {
      const size_t coded = CodedSize(e, in.data, blockSize);
      const uint64_t bound = quen_encode_bound(in.data.size(), blockSize);
      EXPECT_LE(coded, bound) << in.name;
      // Room: the bound is far from being reached, even by the worst of these.
      EXPECT_LT(2 * coded, bound) << in.name;
      const double ratio = static_cast<double>(coded) / static_cast<double>(in.data.size());
      if (ratio > worst) {
        worst = ratio;
        worstName = in.name + " at block " + std::to_string(blockSize);
      }
    }
    quen_encoder_free(e);
  }
  std::printf("worst expansion %.4f (%s); bound at 4 MiB blocks %.3f x the input\n", worst,
              worstName.c_str(),
              static_cast<double>(quen_encode_bound(uint64_t{1} << 30, 1u << 22)) / (1u << 30));
  // The worst of them expands (noise alone does): the search reached the hard cases.
  EXPECT_GT(worst, 1.0);
}

// The per-decision costs and spans of the bound, worked out again: value iteration on the
// states an adaptive probability of each rate reaches from 2048, and L = max (T h - h), which
// bounds the mean cost of a decision whatever h is.
TEST(ApiBound, TheAmortizedCostsFollowFromTheModelsRates) {
  for (const coded_bound::Amortized& a :
       {coded_bound::kOwnPrefix, coded_bound::kSharedPrefix, coded_bound::kLowBits}) {
    std::vector<int> up(4096), down(4096);
    std::vector<double> lower(4096), upper(4096);
    for (int p = 0; p < 4096; ++p) {
      up[p] = p + ((4096 - p) >> a.rate);
      down[p] = p - (p >> a.rate);
      lower[p] = p > 0 ? -std::log2(p / 4096.0) : 1e9;
      upper[p] = -std::log2((4096 - p) / 4096.0);
    }
    std::vector<char> reach(4096, 0);
    reach[2048] = 1;
    for (bool grew = true; grew;) {
      grew = false;
      for (int p = 0; p < 4096; ++p) {
        if (!reach[p]) continue;
        for (int q : {up[p], down[p]}) {
          if (!reach[q]) reach[q] = grew = true;
        }
      }
    }
    ASSERT_FALSE(reach[0]) << "a probability of 0 would make a cost unbounded";
    std::vector<double> h(4096, 0.0), t(4096, 0.0);
    for (int round = 0; round < 3000; ++round) {
      double top = -1e300;
      for (int p = 0; p < 4096; ++p) {
        if (!reach[p]) continue;
        t[p] = std::max(lower[p] + h[up[p]], upper[p] + h[down[p]]);
        top = std::max(top, t[p]);
      }
      for (int p = 0; p < 4096; ++p) {
        if (reach[p]) h[p] = t[p] - top;
      }
    }
    double most = -1e300, high = -1e300, low = 1e300;
    for (int p = 0; p < 4096; ++p) {
      if (!reach[p]) continue;
      most = std::max(most, std::max(lower[p] + h[up[p]], upper[p] + h[down[p]]) - h[p]);
      high = std::max(high, h[p]);
      low = std::min(low, h[p]);
    }
    EXPECT_LE(most, a.perDecision) << "rate " << a.rate;
    EXPECT_LE(high - low, a.span) << "rate " << a.rate;
  }
  // The bound's per-decision figures include these and the coder's losses.
  using namespace coded_bound;
  const double prefix =
      (kOwnPrefix.perDecision + kSharedPrefix.perDecision) / 2 + std::log2(70.0 / 69.0);
  EXPECT_GE(coded_bound::kAmortizedPrefix - coded_bound::kCoderLoss, std::ceil(prefix * 1024));
  EXPECT_GE(coded_bound::kAmortizedLowBit - coded_bound::kCoderLoss,
            std::ceil(coded_bound::kLowBits.perDecision * 1024));
  const double spans =
      (1792 * kSharedPrefix.span + 8192 * kOwnPrefix.span) / 2 + 896 * kLowBits.span;
  EXPECT_GE(static_cast<double>(coded_bound::kSpans), spans * 1024);
}

}  // namespace
