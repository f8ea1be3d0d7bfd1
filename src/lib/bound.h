// SPDX-License-Identifier: MIT
// Bounds on the bytes a coded stream takes, from the least probabilities the models can reach
// and from what the adaptive models cost amortized over a block; the derivations are in
// bound.cpp. Relies on nothing else (the coder's arithmetic is what they were worked out for).
#pragma once
#include <cstdint>

namespace coded_bound {

// Costs in 1/1024 bit. For BlockBytes, each with the coder's losses of a decision (its floor and
// the cuts it may cause), every decision at its model's least probability:
constexpr uint64_t kPrefixCost = 9746;  // log2(4096/35) + log2(5/4) + cuts = 9.5174 bits
constexpr uint64_t kLowBitCost = 6812;  // log2(4096/255) + log2(5/4) + cuts = 6.6523 bits
constexpr uint64_t kSmallCost = 15268;  // log2(8190/2) + log2(3/2) + cuts = 14.9094 bits
// The coder's losses of quen_encode_bound's accounting, which takes the cuts per byte shifted
// out rather than per decision (see bound.cpp): the floor of a 12-bit decision and of a small
// symbol per decision, a cut's loss once per byte.
constexpr uint64_t kFloorLoss = 330;       // log2(5/4) = 0.3219 bits
constexpr uint64_t kSmallFloorLoss = 600;  // log2(3/2) = 0.5850 bits
constexpr uint64_t kCutLoss = 1354;        // log2(5/2) = 1.3219 bits
// Every decision at its model's least probability, its floor included, no cuts:
constexpr uint64_t kPrefixFloored = 7366;  // log2(4096/35) + log2(5/4) = 7.1926 bits
constexpr uint64_t kLowBitFloored = 4432;  // log2(4096/255) + log2(5/4) = 4.3276 bits
constexpr uint64_t kSmallFloored = 12887;  // log2(8190/2) + log2(3/2) = 12.5846 bits
// What a byte shifted out pays for besides its cut: 8 bits less one cut's loss.
constexpr uint64_t kByteBudget = 8192 - kCutLoss;  // 6.6781 bits
// The amortized costs of an adaptive probability of rate r: per decision, and once per
// probability and block (the span of its potential).
struct Amortized {
  uint32_t rate;
  double perDecision;  // bits, rounded up
  double span;         // bits, rounded up
  uint32_t least;      // the least probability of either outcome it reaches, in 1/4096
};
constexpr Amortized kOwnPrefix{3, 1.0999, 11.7, 7};
constexpr Amortized kSharedPrefix{6, 1.0228, 49.5, 63};
constexpr Amortized kLowBits{8, 1.0057, 149.1, 255};
// The floor of the mean of a shared and an own prefix probability: log2(70/69) = 0.0208 bits.
constexpr uint64_t kMeanFloor = 22;
// A prefix decision: the mean of a shared and an own probability's costs, and log2(70/69) for
// the floor of their mean; a low bit: its probability's cost.
constexpr uint64_t kAmortizedPrefix = 1109 + kFloorLoss;  // 1.0821 bits
constexpr uint64_t kAmortizedLowBit = 1031 + kFloorLoss;  // 1.0057 bits
// The spans of every probability a block may touch: half of each of the 2 x 28 x 32 shared and
// 256 x 32 own prefix probabilities, all of the 28 x 32 low bits.
constexpr uint64_t kSharedSpans = 45416448;  // 1792 x 49.5 / 2 = 44352 bits
constexpr uint64_t kOwnSpans = 49073357;     // 8192 x 11.7 / 2 = 47923.2 bits
constexpr uint64_t kLowSpans = 136799847;    // 896 x 149.1 = 133593.6 bits
constexpr uint64_t kSpans = kSharedSpans + kOwnSpans + kLowSpans;  // 225868.8 bits

}  // namespace coded_bound

// The most bytes a block of n >= 1 bytes shifts out, every decision at its least probability.
uint64_t BlockBytes(uint64_t n);
// The most bytes a stream of inputSize bytes in blocks of blockSize (1..kMaxBlockSize) can
// take, the models' costs amortized, or 0 when that is past 2^64 - 1.
uint64_t CodedBound(uint64_t inputSize, int32_t blockSize);
