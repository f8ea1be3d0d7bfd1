// SPDX-License-Identifier: MIT
// Byte streams in memory for tests of the coders; see streams.h.
#include "support/streams.h"

#include "coder/distance.h"
#include "coder/models.h"
#include "coder/rangecoder.h"
#include "common/status.h"

// Codes numbers to and from memory through one shared coder and model set, so packing and
// unpacking take turns: each start call attaches rc anew.
RangeCoder rc;
ModelSet models = [] {
  ModelSet m{};
  m.wideQueue = DcWideQueueAvailable();
  return m;
}();

namespace {

uint8_t outputBuffer[16];
Bytes output;
Bytes input;

void Drain(void*, const uint8_t* bytes, size_t count) {
  output.insert(output.end(), bytes, bytes + count);
}

}  // namespace

void StartOutput() {
  output.clear();
  RcAttachOutput(rc, outputBuffer, sizeof outputBuffer, Drain, nullptr);
}

void FlushOutput() {
  RcFlush(rc);
  // Without this, bytes still waiting in outputBuffer would be missing from output.
  RcDrain(rc);
}

const Bytes& Output() { return output; }

void StartInput(const Bytes& bytes) {
  // rc.in points into this copy, which InputConsumed relies on.
  input = bytes;
  RcAttachInput(rc, input.data(), input.size(), true, nullptr, nullptr);
}

long InputConsumed() { return static_cast<long>(rc.in - input.data()); }

Bytes EncodeSegments(const std::vector<std::vector<Num>>& segments) {
  StartOutput();
  RcReset(rc);
  for (const auto& seg : segments) {
    // Only the models restart; rc runs on, so a decoder must reset its models at the same
    // boundaries.
    ResetModels(models);
    for (const Num& x : seg) EncodeNumber(rc, models, x.n, x.symbol, x.flag);
  }
  FlushOutput();
  return output;
}

void StartDecoding(const Bytes& bytes) {
  StartInput(bytes);
  RcReset(rc);
  ResetModels(models);
  RcPrime(rc);
}
