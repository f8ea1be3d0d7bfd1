// Byte streams for tests of the coders; see streams.h.
#include "support/streams.h"

#include "coder/models.h"
#include "coder/rangecoder.h"
#include "common/status.h"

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
  RcAttach(1, out);
  RcReset();
  for (const auto& seg : segments) {
    ResetModels(models);
    for (const Num& x : seg) EncodeNumber(models, x.n, x.symbol, x.flag);
  }
  RcFlush();
  Bytes bytes = ReadAll(out);
  std::fclose(out);
  return bytes;
}

FILE* StartDecoding(const Bytes& bytes) {
  FILE* in = StreamOf(bytes);
  RcAttach(2, in);
  ClearStatus();
  RcReset();
  ResetModels(models);
  RcPrime();
  return in;
}
