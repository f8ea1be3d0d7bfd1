// Byte streams for tests of the coders: a temporary file holding given bytes, and everything a
// stream holds.
#pragma once
#include <cstdint>
#include <cstdio>
#include <vector>

using Bytes = std::vector<uint8_t>;

// A temporary file (removed when closed) holding bytes, positioned at its start.
FILE* StreamOf(const Bytes& bytes);
// Everything the stream holds, from its start.
Bytes ReadAll(FILE* f);
