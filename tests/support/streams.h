// SPDX-License-Identifier: MIT
// Byte streams in memory for tests of the coders: a range coder and models of the tests' own,
// coding into a buffer or from one, and a stored-file stream coded number by number.
#pragma once
#include <cstdint>
#include <vector>

#include "coder/models.h"
#include "coder/rangecoder.h"

using Bytes = std::vector<uint8_t>;

// The coder and models the coder tests work on (the tests' own, one per test program).
extern RangeCoder rc;
extern ModelSet models;

// Packing: rc codes into a fresh output (through a small buffer, so that it drains often).
void StartOutput();
// RcFlush, then every buffered byte into the output.
void FlushOutput();
// The bytes coded since StartOutput and drained.
const Bytes& Output();

// Unpacking: rc reads a copy of bytes, whose end is the end of the input; the status cleared.
void StartInput(const Bytes& bytes);
// The input bytes rc has read.
long InputConsumed();

// One number in its context, as EncodeNumber takes it.
struct Num {
  int32_t n, symbol, flag;
  bool operator==(const Num& o) const { return n == o.n && symbol == o.symbol && flag == o.flag; }
};
// A stored-file stream: RcReset, then each segment's numbers after a ResetModels, then RcFlush.
Bytes EncodeSegments(const std::vector<std::vector<Num>>& segments);
// The input bytes, with the models reset and the coder reset and primed: ready for the first
// DecodeNumber.
void StartDecoding(const Bytes& bytes);
