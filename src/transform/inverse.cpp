// The inverse transform: decodes one coded block through the distance coder and writes the
// block's bytes by walking the rows of its transformed block. Relies on the distance coder
// (DcDecodeBlock), the number coding (the primary index), the range coder and the working memory
// (the position array serves as the link array).
#include "transform/inverse.h"

#include "coder/distance.h"
#include "coder/models.h"
#include "coder/rangecoder.h"
#include "coder/status.h"
#include "front/memory.h"

namespace {

int32_t count[256];  // byte counts, then the next free row of each byte's group

// Links and walks a block of fewer than 2^24 rows with each row's link and symbol in one word,
// so every step of the walk costs a single random access.
void WalkPacked(const uint8_t* text, int32_t n, int32_t primary, int32_t start, uint32_t* link,
                FILE* out) {
  for (int32_t j = 0; j < n; ++j) {
    if (j == primary) continue;
    uint8_t c = text[j];
    link[j] = (static_cast<uint32_t>(count[c]++) << 8) | c;
  }
  uint32_t k = static_cast<uint32_t>(start);
  for (int32_t left = n - 1; left > 0; --left) {
    uint32_t e = link[k];
    putc_unlocked(static_cast<int>(e & 0xFF), out);
    k = e >> 8;
  }
}

// The same walk for blocks too long for packed words: links and symbols apart.
void WalkPlain(const uint8_t* text, int32_t n, int32_t primary, int32_t start, int32_t* link,
               FILE* out) {
  for (int32_t j = 0; j < n; ++j) {
    if (j == primary) continue;
    link[j] = count[text[j]]++;
  }
  int32_t k = start;
  for (int32_t left = n - 1; left > 0; --left) {
    putc_unlocked(text[k], out);
    k = link[k];
  }
}

}  // namespace

void UndoTransform(const uint8_t* text, int32_t n, int32_t primary, int32_t* links, FILE* out,
                   bool packedLinks) {
  for (int32_t c = 0; c < 256; ++c) count[c] = 0;
  for (int32_t j = 0; j < n; ++j) ++count[text[j]];
  int32_t total = n;
  for (int32_t c = 255; c >= 0; --c) {
    total -= count[c];
    count[c] = total;
  }
  // The primary index holds the block's first byte and takes the first row of its group.
  uint8_t first = text[primary];
  putc_unlocked(first, out);
  int32_t start = count[first]++;
  if (packedLinks) {
    WalkPacked(text, n, primary, start, reinterpret_cast<uint32_t*>(links), out);
  } else {
    WalkPlain(text, n, primary, start, links, out);
  }
}

int32_t DecodeBlock(uint8_t* text, FILE* out) {
  ResetModels(models);
  if (!rc.primed) RcPrime();
  int32_t n = DcDecodeBlock(models, text, blockSize);
  if (n <= 0) return n;
  int32_t primary = DecodeNumber(models, 0, 0);
  if (decodeStatus != kStatusOk) return -1;
  // SAFETY: the primary index picks the row of the block's last position; outside the block it
  // would index past the transformed block.
  if (primary < 0 || primary >= n) {
    RaiseStatus(kStatusBadPrimary);
    return -1;
  }
  putchar('H');
  if (out != nullptr) UndoTransform(text, n, primary, positionArray, out, n < (1 << 24));
  return n;
}
