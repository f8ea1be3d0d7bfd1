// SPDX-License-Identifier: MIT
// Test inputs generated from fixed seeds with the project's own generator (splitmix64), so that
// they are the same bytes with every compiler and standard library: text-like streams of words,
// tables of repeated records, copies at chosen distances, binary-like tables, runs. Also a
// comparison of large buffers that says where they differ.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// splitmix64: a 64-bit state stepped by a constant and mixed; Below(k) is uniform enough for tests.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next();
  uint32_t Below(uint32_t k) { return static_cast<uint32_t>(Next() % k); }  // 0 .. k - 1
  uint8_t Byte() { return static_cast<uint8_t>(Next() >> 56); }

 private:
  uint64_t state_;
};

// Fisher-Yates with Rng: the same permutation everywhere, unlike std::shuffle.
template <typename T>
void Shuffle(std::vector<T>& v, Rng& rng) {
  for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[rng.Below(static_cast<uint32_t>(i))]);
}

namespace gen {

std::string Noise(size_t n, uint64_t seed, uint32_t alphabet = 256);
// Words of a small vocabulary with a skewed choice, spaces, punctuation and line breaks.
std::string Text(size_t n, uint64_t seed);
// Fixed-width records (an id counting up, a few fields drawn from small sets, padding).
std::string Records(size_t n, uint64_t seed);
// Little-endian 16- and 32-bit values of slowly changing tables, as in binaries and game data.
std::string BinaryTable(size_t n, uint64_t seed);
// Runs of random bytes with lengths 1 .. maxRun.
std::string Runs(size_t n, uint64_t seed, uint32_t maxRun);
// Noise with a chunk copied from `distance` bytes back, `length` bytes long, every `every` bytes.
std::string CopiesAtDistance(size_t n, size_t distance, size_t length, size_t every, uint64_t seed);
// `copies` copies of one random string of `length` bytes, each after a stretch of noise of 50 to
// 250 bytes.
std::string CopiesInNoise(int copies, size_t length, uint64_t seed);

}  // namespace gen

// Empty when a and b are equal, else their sizes and the first offset where they differ, with
// the bytes there: for EXPECT_EQ(SameBytes(a, b), "") on buffers too large to print.
std::string SameBytes(const std::string& got, const std::string& want);
std::string SameBytes(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want);
// The same for arrays of positions (suffix arrays and the like).
std::string SameValues(const std::vector<int32_t>& got, const std::vector<int32_t>& want);
