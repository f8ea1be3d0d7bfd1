// SPDX-License-Identifier: MIT
// Generated test data: pseudo-random text over a small alphabet, from a fixed seed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// size bytes drawn from the first `alphabet` letters (1..26) by a linear congruential generator.
std::string Letters(uint32_t seed, size_t size, int alphabet);
