// Byte streams for tests of the coders: a temporary file holding given bytes, everything a
// stream holds, a range coder and models of the tests' own attached to a file, and a stored-file
// stream coded number by number.
#pragma once
#include <cstdint>
#include <cstdio>
#include <vector>

#include "coder/models.h"
#include "coder/rangecoder.h"

// The coder and models the coder tests work on (the tests' own, one per test program).
extern RangeCoder rc;
extern ModelSet models;

// Attaches rc to a file: direction 2 reads it from its current position (its end is the end of
// the input), anything else writes to it through a small buffer.
void AttachFile(uint8_t direction, FILE* f);
// Packing: RcFlush, then every buffered byte out to the file.
void FlushToFile();

using Bytes = std::vector<uint8_t>;

// A temporary file (removed when closed) holding bytes, positioned at its start.
FILE* StreamOf(const Bytes& bytes);
// Everything the stream holds, from its start.
Bytes ReadAll(FILE* f);

// One number in its context, as EncodeNumber takes it.
struct Num {
  int32_t n, symbol, flag;
  bool operator==(const Num& o) const { return n == o.n && symbol == o.symbol && flag == o.flag; }
};
// A stored-file stream: RcReset, then each segment's numbers after a ResetModels, then RcFlush.
Bytes EncodeSegments(const std::vector<std::vector<Num>>& segments);
// A stream holding bytes, attached to the coder for decoding with the models reset, the coder
// reset and primed and the decode status cleared: ready for the first DecodeNumber.
FILE* StartDecoding(const Bytes& bytes);
