// SPDX-License-Identifier: MIT
// The bounds on the coded size: BlockBytes, the most a sound block can take with every decision
// at its model's least probability (the decoder's limit on what it holds for a block), and
// CodedBound, quen_encode_bound's figure, with the models' costs amortized. The derivations are
// at the definitions. Relies on the coder's arithmetic (rangecoder_inline.h, models_inline.h)
// as it stands: a change of a rate or of the coder's normalisation needs them worked again.
#include "lib/bound.h"

#include <algorithm>
#include <cmath>

namespace {

using namespace coded_bound;

// ---- The bound --------------------------------------------------------------------------
//
// Costs are in 1/1024 bit. Between decisions the coder's range is at least 2^14. A decision
// scales the range by floor(range / T) * f / range, each byte shifted out scales it by 256 and
// a cut keeps at least floor(range / 2) of it; the range ends at most 2^32, so 8 x (bytes
// shifted out) is at most the sum over decisions of -log2 of their scale factors and cuts.
// - A 12-bit decision (T = 4096): range / T >= 4, so the floor loses at most log2(5/4). The
//   least probability of a prefix decision (the mean of a rate-6 and a rate-3 probability, each
//   within 63..4033 and 7..4089) is 35/4096, of a low bit 255/4096.
// - A small symbol: T, the sum of two totals below 4096, is at most 8190 and f >= 2 (every count
//   stays >= 1); range / T >= 2, so the floor loses at most log2(3/2).
// - Cuts: after a decision the range is at least 4 (2 x 2, or 4 x 35); a cut then keeps at
//   least 2/5 of it, the shift after it makes it at least 512, and a second cut keeps at least
//   511/1024 and the next shift ends the call. So a decision pays for at most two cuts,
//   log2(5/2) + log2(1024/511) bits.

// Bit length of v: 0 for 0, b for 2^(b-1) <= v < 2^b.
uint64_t BitLength(uint64_t v) {
  return v == 0 ? 0 : 64 - static_cast<uint64_t>(__builtin_clzll(v));
}

// A number of bit length b <= 3 takes one prefix decision and a small symbol; a longer one
// b - 2 prefix decisions and b - 1 low bits. Non-decreasing in b.
uint64_t NumberCost(uint64_t b) {
  if (b <= 3) return kPrefixCost + kSmallCost;
  return (b - 2) * kPrefixCost + (b - 1) * kLowBitCost;
}

}  // namespace

// Bytes shifted out for a block of n >= 1 bytes. Its numbers: the length n, 256 first positions
// + 1 or absent marks (each at most n), at most 128 absent-run counts (at most 255), a distance
// per run end and the primary index (below n). For the m <= n distances d, NumberCost(b) <=
// (kPrefixCost + kLowBitCost) b + NumberCost(0) and b <= 1 + log2(d + 1). The distances of one
// byte value's run ends are gaps between its occurrences, so they sum to at most n, and all of
// them to at most 256 n; by concavity the sum of log2(d + 1) is then at most n log2(257), so the
// bit lengths sum to at most (1 + log2 257) n, 9222/1024 n rounded up (and to n x BitLength(n)).
uint64_t BlockBytes(uint64_t n) {
  const uint64_t b = BitLength(n);
  uint64_t units = (2 + 256) * NumberCost(b) + 128 * NumberCost(8);
  const uint64_t bitSum = std::min(n * b, (n * 9222 + 1023) / 1024);
  units += (kPrefixCost + kLowBitCost) * bitSum + NumberCost(0) * n;
  return (units + 8191) / 8192;
}

namespace {

// ---- The bound of quen_encode_bound: the models' costs amortized ----------------------
//
// The costs above take every decision at its model's least probability, which no model can give
// decision after decision: each adapts towards what it saw. The bound of quen_encode_bound keeps
// the coder's losses per decision (the floor and the cuts, as above) but counts each adaptive
// probability by its amortized cost. One probability p (in 1/4096) of a decision, adapting at
// rate r (towards the lower part: p += (4096 - p) >> r, else p -= p >> r), is a finite automaton
// on the values reachable from 2048; with h any function of its state, the cost -log2 of the
// outcome's probability of every step is at most L + h(before) - h(after), where L is the
// largest (T h - h)(p) over states and T h(p) the larger of the two outcomes' cost + h(next). So
// its costs over a block (models start again at 2048 every block) sum to at most L x (its
// decisions) + (max h - min h). With h from value iteration over the reachable states
// (rate 3: 7..4089, rate 6: 63..4033, rate 8: 255..3841), L and the span are, rounded up:
//   rate 3 (own prefix):  L = 1.0999 bits, span 11.7 bits
//   rate 6 (shared prefix): L = 1.0228 bits, span 49.5 bits
//   rate 8 (low bits):    L = 1.0057 bits, span 149.1 bits
// A prefix decision codes with the floor of the mean of a rate-6 and a rate-3 probability: by
// the concavity of log2 its cost is at most the mean of the two costs, plus log2(70/69) for the
// floor (their sum is at least 70), so (1.0999 + 1.0228) / 2 + 0.0208 per decision and half of
// each span per probability. Small symbols keep their per-symbol worst case. A block then pays
// at most the sum of these per decision, the coder's losses included, plus the spans of every
// probability it may touch: 2 x 28 x 32 shared and 256 x 32 own prefix probabilities, 28 x 32
// low bits: (1792 x 49.5 + 8192 x 11.7) / 2 + 896 x 149.1 bits.

// A number's cost with prefix decisions, low bits and small symbols at prefix, low and small.
uint64_t CostOf(uint64_t b, uint64_t prefix, uint64_t low, uint64_t small) {
  if (b <= 3) return prefix + small;
  return (b - 2) * prefix + (b - 1) * low;
}

// The units of a block of n >= 1 bytes with those costs, its numbers as for BlockBytes, the
// distances counted more closely. With A = prefix + low, a distance d of bit length b >= 4
// costs A b - 2 prefix - low <= A log2(d + 1) - prefix (as b <= log2(d + 1) + 1), and one below
// 8 costs prefix + small. Both are at most g(d) = A log2(d + c) - prefix with c = 2^((2 prefix +
// small) / A) > 1, the least c for which g(0) covers the small ones; g is concave and
// increasing. The m <= n distances of a block sum to at most 256 n (BlockBytes), so by
// concavity they cost at most m g(256 n / m), which grows with m (g(x) > x g'(x) here), so at
// most n g(256); and each d < n, so also at most n g(n - 1).
uint64_t BlockUnits(uint64_t n, uint64_t prefix, uint64_t low, uint64_t small) {
  const uint64_t b = BitLength(n);
  uint64_t units = (2 + 256) * CostOf(b, prefix, low, small) + 128 * CostOf(8, prefix, low, small);
  const double a = static_cast<double>(prefix + low);
  const double c = std::exp2((2.0 * static_cast<double>(prefix) + static_cast<double>(small)) / a);
  const double most = std::min(256.0, static_cast<double>(n - 1));
  const double perDistance = a * std::log2(most + c) - static_cast<double>(prefix);
  // One unit a distance more than the figure covers the rounding of the arithmetic.
  return units + n * (static_cast<uint64_t>(std::ceil(perDistance)) + 1);
}

// Bytes shifted out for a block of n >= 1 bytes, the less of the two bounds.
uint64_t CodedBlockBytes(uint64_t n) {
  const uint64_t worst = BlockUnits(n, kPrefixCost, kLowBitCost, kSmallCost);
  const uint64_t amortized =
      BlockUnits(n, kAmortizedPrefix, kAmortizedLowBit, kSmallCost) + kSpans;
  return (std::min(worst, amortized) + 8191) / 8192;
}


}  // namespace

uint64_t CodedBound(uint64_t inputSize, int32_t blockSize) {
  const uint64_t size = static_cast<uint64_t>(blockSize);
  const uint64_t rest = inputSize % size;
  uint64_t total = 0;
  // The flush writes four bytes; one more covers the start's range of 2^32 - 1, not 2^32.
  uint64_t fixed = (NumberCost(0) + 8191) / 8192 + 4 + 1 + (rest > 0 ? CodedBlockBytes(rest) : 0);
  if (__builtin_mul_overflow(inputSize / size, CodedBlockBytes(size), &total) ||
      __builtin_add_overflow(total, fixed, &total)) {
    return 0;
  }
  return total;
}
