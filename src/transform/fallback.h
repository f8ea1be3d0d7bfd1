// SPDX-License-Identifier: MIT
// The guaranteed-time fallback sort of a whole block: a linear-time induced suffix sort of the
// reversed block, whose suffix order is the order of left contexts. Relies on nothing but the
// standard library; all its memory is handed in.
#pragma once
#include <cstdint>
#include <cstddef>

// text[0..n-1]: the block (n >= 1), only read. sa: n + 1 entries; receives in sa[0..n-1] the
// suffix array of the reversed block, so row i holds position n - 1 - sa[i]. scratch:
// scratchBytes >= n bytes of free memory (type bits and bucket tables of the recursion). Must not
// alias. Allocates nothing; any input is accepted. Returns how many levels were sorted by prefix
// doubling because their bucket table found no room (for tests).
int32_t FallbackSuffixSort(const uint8_t* text, int32_t n, int32_t* sa, uint8_t* scratch,
                           size_t scratchBytes);
