// Byte streams for tests of the coders; see streams.h.
#include "support/streams.h"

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
