// SPDX-License-Identifier: MIT
// Bounds on the bytes a coded stream takes, from the least probabilities the models can reach
// and from what the adaptive models cost amortized over a block; the derivations are in
// bound.cpp. Relies on nothing else (the coder's arithmetic is what they were worked out for).
#pragma once
#include <cstdint>

namespace coded_bound {

// Costs in 1/1024 bit, each with the coder's losses of a decision (its floor and the cuts it
// may cause). Every decision at its model's least probability:
constexpr uint64_t kPrefixCost = 9746;  // log2(4096/35) + log2(5/4) + cuts = 9.5174 bits
constexpr uint64_t kLowBitCost = 6812;  // log2(4096/255) + log2(5/4) + cuts = 6.6523 bits
constexpr uint64_t kSmallCost = 15268;  // log2(8190/2) + log2(3/2) + cuts = 14.9094 bits
// The coder's losses alone, and the amortized costs of an adaptive probability of rate r: per
// decision, and once per probability and block (the span of its potential).
constexpr uint64_t kCoderLoss = 2711;   // log2(5/4) + log2(5/2) + log2(1024/511) = 2.6467 bits
struct Amortized {
  uint32_t rate;
  double perDecision;  // bits, rounded up
  double span;         // bits, rounded up
};
constexpr Amortized kOwnPrefix{3, 1.0999, 11.7};
constexpr Amortized kSharedPrefix{6, 1.0228, 49.5};
constexpr Amortized kLowBits{8, 1.0057, 149.1};
// A prefix decision: the mean of a shared and an own probability's costs, and log2(70/69) for
// the floor of their mean; a low bit: its probability's cost.
constexpr uint64_t kAmortizedPrefix = 1109 + kCoderLoss;  // 1.0821 bits
constexpr uint64_t kAmortizedLowBit = 1031 + kCoderLoss;  // 1.0057 bits
// The spans of every probability a block may touch: half of each of the 2 x 28 x 32 shared and
// 256 x 32 own prefix probabilities, all of the 28 x 32 low bits.
constexpr uint64_t kSpans = 231289652;  // 225868.8 bits

}  // namespace coded_bound

// The most bytes a block of n >= 1 bytes shifts out, every decision at its least probability.
uint64_t BlockBytes(uint64_t n);
// The most bytes a stream of inputSize bytes in blocks of blockSize (1..kMaxBlockSize) can
// take, the models' costs amortized, or 0 when that is past 2^64 - 1.
uint64_t CodedBound(uint64_t inputSize, int32_t blockSize);
