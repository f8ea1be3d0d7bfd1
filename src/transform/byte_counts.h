// SPDX-License-Identifier: MIT
// How often each byte value occurs in a block: shared by the inverse walk and the fallback sort.
// Relies on nothing but the standard integer types.
#pragma once
#include <cstdint>

// Writes to count[0..255] the occurrences of every byte value in text[0..n-1]. Four tables take
// the bytes in turn, so that a run of one byte does not make every count wait for the one before.
inline void CountBytes(const uint8_t* text, int32_t n, int32_t* count) {
  int32_t counts[4][256] = {};
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++counts[0][text[i]];
    ++counts[1][text[i + 1]];
    ++counts[2][text[i + 2]];
    ++counts[3][text[i + 3]];
  }
  for (; i < n; ++i) ++counts[0][text[i]];
  for (int32_t c = 0; c < 256; ++c) {
    count[c] = counts[0][c] + counts[1][c] + counts[2][c] + counts[3][c];
  }
}
