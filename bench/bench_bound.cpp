// SPDX-License-Identifier: MIT
// The search for the worst expansion, longer than the suite can afford: hill climbs from several
// starts (noise, a small alphabet, noise over a few values and the whole range in turn) that keep
// every change, of one byte, a few bytes or a copied stretch, that does not shorten the coded
// stream. Prints, for each block size and start, the expansion reached and quen_encode_bound's
// figure for that input; exits 1 if the bound is ever below the coded size.
// Usage: bench_bound [steps [block ...]]; 20000 steps at 4 KiB and 16 KiB by default.
// Relies on quen.h and the tests' generator.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quen.h"
#include "support/generate.h"

namespace {

size_t CodedSize(quen_encoder* e, const std::string& data, uint32_t blockSize, bool* over) {
  const uint64_t bound = quen_encode_bound(data.size(), blockSize);
  std::string out(bound, '\0');
  size_t size = 0;
  if (quen_encode(e, &out[0], out.size(), &size, data.data(), data.size()) != QUEN_OK) {
    *over = true;  // the output did not fit in the bound
    return bound + 1;
  }
  return size;
}

// One change: a byte, four bytes, or a stretch of up to 64 bytes copied from elsewhere.
void Change(std::string& s, Rng& rng) {
  const uint32_t n = static_cast<uint32_t>(s.size());
  switch (rng.Below(3)) {
    case 0:
      s[rng.Below(n)] = static_cast<char>(rng.Byte());
      break;
    case 1:
      for (int k = 0; k < 4; ++k) s[rng.Below(n)] = static_cast<char>(rng.Byte());
      break;
    default: {
      const uint32_t len = 1 + rng.Below(64);
      if (len >= n) break;
      const uint32_t from = rng.Below(n - len), to = rng.Below(n - len);
      s.replace(to, len, s.substr(from, len));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int steps = argc > 1 ? std::atoi(argv[1]) : 20000;
  std::vector<uint32_t> blocks;
  for (int i = 2; i < argc; ++i) blocks.push_back(static_cast<uint32_t>(std::atol(argv[i])));
  if (blocks.empty()) blocks = {4096, 16384};
  bool over = false;
  for (uint32_t blockSize : blocks) {
    quen_encoder* e = quen_encoder_create(nullptr);
    if (e == nullptr || quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, blockSize) != QUEN_OK) {
      std::fprintf(stderr, "bench_bound: block size %u refused\n", blockSize);
      return 2;
    }
    struct Start {
      const char* name;
      std::string data;
    };
    Rng mix(99);
    std::string swinging(blockSize, '\0');
    for (char& c : swinging) c = static_cast<char>((mix.Next() & 1) ? mix.Below(4) : mix.Byte());
    const std::vector<Start> starts = {{"noise", gen::Noise(blockSize, 11)},
                                       {"16 values", gen::Noise(blockSize, 12, 16)},
                                       {"swinging", swinging}};
    for (const Start& start : starts) {
      Rng rng(blockSize + start.data.size() + static_cast<uint8_t>(start.name[0]));
      std::string data = start.data;
      size_t best = CodedSize(e, data, blockSize, &over);
      for (int i = 0; i < steps; ++i) {
        std::string tried = data;
        Change(tried, rng);
        const size_t size = CodedSize(e, tried, blockSize, &over);
        if (size >= best) {
          best = size;
          data.swap(tried);
        }
      }
      const double n = static_cast<double>(data.size());
      std::printf("block %6u  %-10s expansion %.4f  bound %.4f x the input\n", blockSize,
                  start.name, static_cast<double>(best) / n,
                  static_cast<double>(quen_encode_bound(data.size(), blockSize)) / n);
    }
    quen_encoder_free(e);
  }
  if (over) std::printf("the coded size exceeded quen_encode_bound\n");
  return over ? 1 : 0;
}
