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
// decision after decision: each adapts towards what it saw. The bound of quen_encode_bound counts
// each adaptive probability by its amortized cost, and the cuts per byte rather than per
// decision.
//
// The coder's ledger: a decision scales the range by floor(range / T) * f / range, a cut by what
// it keeps, a byte shifted out by 256, and the range starts at 2^32 - 1 and ends at most 2^32 - 1.
// So 8 B (B the bytes shifted out before the flush) is at most the decisions' costs -log2(f / T),
// their floors' losses and the cuts' losses. Every cut is followed by a byte shifted out in the
// same normalisation before anything else can cut (after the cut the top bytes of low and high
// agree), so there are at most B cuts, each losing at most log2(5/2) (it keeps at least 2 of 5,
// the worst range after a decision; more of a wider one). Hence (8 - log2(5/2)) B is at most the
// decisions' costs and floors: kByteBudget units a byte, the floors (log2(5/4) for a 12-bit
// decision, log2(3/2) for a small symbol, as above) staying per decision.
//
// One probability p (in 1/4096) of a decision, adapting at rate r (towards the lower part:
// p += (4096 - p) >> r, else p -= p >> r), is a finite automaton on the values reachable from
// 2048; with h any function of its state, the cost -log2 of the outcome's probability of every
// step is at most L + h(before) - h(after), where L is the largest (T h - h)(p) over states and
// T h(p) the larger of the two outcomes' cost + h(next). So its costs over a block (models start
// again at 2048 every block) sum to at most L x (its decisions) + (max h - min h). With h from
// value iteration over the reachable states (rate 3: 7..4089, rate 6: 63..4033, rate 8:
// 255..3841), L and the span are, rounded up:
//   rate 3 (own prefix):  L = 1.0999 bits, span 11.7 bits
//   rate 6 (shared prefix): L = 1.0228 bits, span 49.5 bits
//   rate 8 (low bits):    L = 1.0057 bits, span 149.1 bits
// A prefix decision codes with the floor of the mean of a rate-6 and a rate-3 probability: by
// the concavity of log2 its cost is at most the mean of the two costs, plus log2(70/69) for the
// floor (their sum is at least 70), so (1.0999 + 1.0228) / 2 + 0.0208 per decision and half of
// each span per probability. Small symbols keep their per-symbol worst case. A block then pays
// at most the sum of these per decision, the floors included, plus the spans of every
// probability it may touch: 2 x 28 x 32 shared and 256 x 32 own prefix probabilities, 28 x 32
// low bits: (1792 x 49.5 + 8192 x 11.7) / 2 + 896 x 149.1 bits. Each block's units are divided by
// kByteBudget and rounded up; the sum of those covers the stream's B.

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

// A class of probabilities (the shared prefix, the own prefix or the low bits) costs at most the
// less of two sums: every decision at its worst, or every decision at its amortized cost plus
// the class's spans (each probability's cost is at most either, so their sum is at most either
// sum). A block's bound may take each class either way: the costs of a decision of a class,
// in units, with the spans it then adds.
struct ClassCost {
  uint64_t perDecision;
  uint64_t spans;
};
ClassCost CostOfClass(const Amortized& a, bool amortized, uint64_t spans) {
  const double bits = amortized ? a.perDecision : std::log2(4096.0 / a.least);
  return ClassCost{static_cast<uint64_t>(std::ceil(bits * 1024)), amortized ? spans : 0};
}

// Bytes shifted out for a block of n >= 1 bytes, the cuts paid per byte: the least of the bound
// with every decision at its least probability, the one with every class amortized, and those
// that amortize some classes and take the others at their worst.
uint64_t CodedBlockBytes(uint64_t n) {
  const uint64_t worst = BlockUnits(n, kPrefixFloored, kLowBitFloored, kSmallFloored);
  const uint64_t amortized =
      BlockUnits(n, kAmortizedPrefix, kAmortizedLowBit, kSmallFloored) + kSpans;
  uint64_t best = std::min(worst, amortized);
  for (unsigned choice = 0; choice < 8; ++choice) {
    const ClassCost shared = CostOfClass(kSharedPrefix, (choice & 1) != 0, kSharedSpans);
    const ClassCost own = CostOfClass(kOwnPrefix, (choice & 2) != 0, kOwnSpans);
    const ClassCost low = CostOfClass(kLowBits, (choice & 4) != 0, kLowSpans);
    // A prefix decision pays the mean of its two probabilities' costs and the floor of their
    // mean (-log2 is convex: the cost of the mean is at most the mean of the costs).
    const uint64_t prefix =
        (shared.perDecision + own.perDecision + 1) / 2 + kMeanFloor + kFloorLoss;
    const uint64_t units = BlockUnits(n, prefix, low.perDecision + kFloorLoss, kSmallFloored) +
                           shared.spans + own.spans + low.spans;
    best = std::min(best, units);
  }
  return (best + kByteBudget - 1) / kByteBudget;
}


}  // namespace

uint64_t CodedBound(uint64_t inputSize, int32_t blockSize) {
  const uint64_t size = static_cast<uint64_t>(blockSize);
  const uint64_t rest = inputSize % size;
  uint64_t total = 0;
  // The flush writes four bytes; one more covers the start's range of 2^32 - 1, not 2^32.
  const uint64_t endUnits = CostOf(0, kPrefixFloored, kLowBitFloored, kSmallFloored);
  uint64_t fixed = (endUnits + kByteBudget - 1) / kByteBudget + 4 + 1 +
                   (rest > 0 ? CodedBlockBytes(rest) : 0);
  if (__builtin_mul_overflow(inputSize / size, CodedBlockBytes(size), &total) ||
      __builtin_add_overflow(total, fixed, &total)) {
    return 0;
  }
  return total;
}
