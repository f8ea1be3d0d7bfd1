// Byte streams for tests of the coders; see streams.h.
#include "support/streams.h"

#include "coder/distance.h"
#include "coder/models.h"
#include "coder/rangecoder.h"
#include "common/status.h"

RangeCoder rc;
ModelSet models = [] {
  ModelSet m{};
  m.wideQueue = DcWideQueueAvailable();
  return m;
}();

namespace {

uint8_t outputBuffer[16];
uint8_t inputBuffer[64];

void DrainToFile(void* opaque, const uint8_t* bytes, size_t count) {
  std::fwrite(bytes, 1, count, static_cast<FILE*>(opaque));
}

bool RefillFromFile(void* opaque, RangeCoder& coder) {
  size_t got = std::fread(inputBuffer, 1, sizeof inputBuffer, static_cast<FILE*>(opaque));
  if (got == 0) {
    coder.inputEnds = true;
    return false;
  }
  coder.in = inputBuffer;
  coder.inEnd = inputBuffer + got;
  return true;
}

}  // namespace

void AttachFile(uint8_t direction, FILE* f) {
  if (direction == 2) {
    RcAttachInput(rc, inputBuffer, 0, false, RefillFromFile, f);
  } else {
    RcAttachOutput(rc, outputBuffer, sizeof outputBuffer, DrainToFile, f);
  }
}

void FlushToFile() {
  RcFlush(rc);
  RcDrain(rc);
}

Bytes ReadAll(FILE* f) {
  Bytes out;
  std::rewind(f);
  for (int c; (c = std::fgetc(f)) != EOF;) out.push_back(static_cast<uint8_t>(c));
  return out;
}

FILE* StreamOf(const Bytes& bytes) {
  FILE* f = std::tmpfile();
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  return f;
}

Bytes EncodeSegments(const std::vector<std::vector<Num>>& segments) {
  FILE* out = std::tmpfile();
  AttachFile(1, out);
  RcReset(rc);
  for (const auto& seg : segments) {
    ResetModels(models);
    for (const Num& x : seg) EncodeNumber(rc, models, x.n, x.symbol, x.flag);
  }
  FlushToFile();
  Bytes bytes = ReadAll(out);
  std::fclose(out);
  return bytes;
}

FILE* StartDecoding(const Bytes& bytes) {
  FILE* in = StreamOf(bytes);
  AttachFile(2, in);
  rc.status = kStatusOk;
  RcReset(rc);
  ResetModels(models);
  RcPrime(rc);
  return in;
}
