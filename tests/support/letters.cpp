// SPDX-License-Identifier: MIT
// Letters: see letters.h.
#include "support/letters.h"

// Fills a string with letters picked by the top byte of a wrapping 32-bit state, whose low bits
// repeat soonest.
std::string Letters(uint32_t seed, size_t size, int alphabet) {
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>('a' + (seed >> 24) % static_cast<uint32_t>(alphabet));
  }
  return bytes;
}
