// The block sort driver: bucket counting, the selection and comparison sort of the peak
// positions, the right-to-left induction pass and the final pass that emits the transformed block
// row by row. One template serves the coder (EncodeBlock) and plain output (BlockSortTransform).
// Relies on the working memory of front/memory.h, the sorts of quicksort.h and deepsort.h, the
// fallback of fallback.h and, in EncodeBlock, on the distance coder.
#include "transform/morvel3.h"

#include <cstdio>

#include "coder/distance.h"
#include "coder/rangecoder.h"
#include "coder/status.h"
#include "transform/deepsort.h"
#include "transform/fallback.h"
#include "transform/quicksort.h"

uint8_t* textStart = nullptr;
int32_t blockLength = 0;
int32_t primaryIndex = 0;
int32_t r[65537];
int32_t bucketCursor[65536];
int32_t symbolCursor[256];
int32_t currentBucket = 0;
bool sortAborted = false;
int64_t sortWorkLeft = 0;

static int32_t workPerByte = kDefaultWorkPerByte;
static bool forceFallback = false;

void SetSortWorkPerByte(int32_t units) { workPerByte = units; }
void SetForceFallbackSort(bool force) { forceFallback = force; }

namespace {

struct CoderEmitter {
  void operator()(uint8_t symbol) const { DcEncodeSymbol(models, symbol); }
};

struct BufferEmitter {
  uint8_t* out;
  void operator()(uint8_t symbol) { *out++ = symbol; }
};

// Rows ahead of the one being read whose successor bytes are requested early: the passes read
// text[v + 1] at random, one row after another. 32 rows cover a main-memory latency, which a
// block larger than the last-level cache pays on nearly every row (64 MiB of C sorts in 0.75x
// the time of 12 rows ahead; 4 MiB blocks alike).
constexpr int32_t kAhead = 32;
inline void PrefetchText(int32_t o) { PrefetchWordAt(o); }

// Steps up to the sorted peak positions: counts, bucket starts and cursors, position 0 in its
// row, the peak positions in their buckets, then the comparison sorts bucket by bucket.
void SortPeakPositions(uint8_t* text, int32_t n) {
  int32_t* sa = positionArray;
  for (int32_t k = 0; k <= 65536; ++k) r[k] = 0;
  for (int32_t p = 0; p + 1 < n; ++p) ++r[text[p] | text[p + 1] << 8];
  r[65536] = n;
  int32_t t = n;
  for (int32_t k = 65535; k >= 0; --k) {
    t -= r[k];
    r[k] = t;
    bucketCursor[k] = t;
    if ((k & 255) == 0) {
      int32_t c = k >> 8;
      symbolCursor[c] = t;
      if (c == text[0]) {
        --t;
        sa[t] = 0;
        --r[k];
      }
    }
  }
  text[n] = 255;
  for (int32_t p = 0; p < n;) {
    if (text[p] > text[p + 1] && text[p] >= text[p - 1]) {
      sa[bucketCursor[text[p] | text[p + 1] << 8]++] = p + 1;
      p += 2;
    } else {
      ++p;
    }
  }
  sortAborted = false;
  sortWorkLeft = static_cast<int64_t>(workPerByte) * n;
  BeginDeepSort(n);
  for (int32_t k = 0; k < 65536 && !sortAborted; ++k) {
    currentBucket = k;
    QuickSortWords(sa + r[k], sa + bucketCursor[k], -5);
  }
  ReleaseAnchors();
}

// The right-to-left pass: the descending parts and the upper level buckets from the top down.
void InduceRightToLeft(uint8_t* text, int32_t n) {
  int32_t* sa = positionArray;
  for (int32_t k = 0; k < 65536; ++k) bucketCursor[k] = r[k + 1];
  text[n] = 255;
  for (int32_t c = 255; c >= 0; --c) {
    int32_t g = bucketCursor[c * 256 + c];
    for (int32_t j = r[(c + 1) * 256] - 1; j >= g; --j) {
      if (j - kAhead >= g) PrefetchText(sa[j - kAhead] + 1);
      int32_t v = sa[j];
      int32_t s = text[v + 1];
      if (s <= c) sa[--bucketCursor[s * 256 + c]] = v + 1;
    }
    int32_t x = bucketCursor[c * 256 + c];
    for (int32_t j = g - 1; j >= x; --j) {
      int32_t v = sa[j];
      if (text[v + 1] == c) sa[--x] = v + 1;
    }
  }
}

// The final pass: emits every row's symbol in order, placing the ascending successors.
template <class Emit>
void EmitRows(uint8_t* text, int32_t n, Emit& emit) {
  int32_t* sa = positionArray;
  int32_t i = 0;
  for (int32_t cl = 0; cl < 256; ++cl) {
    QUEN_CHECK(i == r[cl<<8], "void EncodeBlock( uchar *, int )", "morvel3", 145);
    for (int32_t end = r[(cl + 1) << 8]; i < end; ++i) {
      // A row not yet placed holds a stale position: its prefetch is wasted but harmless.
      if (i + kAhead < n) PrefetchText(sa[i + kAhead] + 1);
      int32_t v = sa[i];
      if (v + 1 == n) {
        primaryIndex = i;
        emit(text[0]);
        continue;
      }
      uint8_t s = text[v + 1];
      emit(s);
      if (i < symbolCursor[s]) sa[symbolCursor[s]++] = v + 1;
    }
  }
}

// The fallback's rows, emitted as the final pass does: row i holds position n - 1 - sa[i].
template <class Emit>
void EmitSuffixRows(uint8_t* text, int32_t n, Emit& emit) {
  int32_t* sa = positionArray;
  for (int32_t i = 0; i < n; ++i) {
    int32_t v = n - 1 - sa[i];
    if (v == n - 1) {
      primaryIndex = i;
      emit(text[0]);
    } else {
      emit(text[v + 1]);
    }
  }
}

template <class Emit>
void TransformBlock(uint8_t* text, int32_t n, Emit& emit, bool marks) {
  if (marks) std::putchar('D');
  bool fallback = forceFallback;
  if (!fallback) {
    SortPeakPositions(text, n);
    fallback = sortAborted;
  }
  if (marks) {
    std::putchar('\b');
    std::putchar('W');
  }
  if (fallback) {
    FallbackSuffixSort(text, n, positionArray, symbolBuffer, static_cast<size_t>(blockSize));
    EmitSuffixRows(text, n, emit);
    return;
  }
  InduceRightToLeft(text, n);
  EmitRows(text, n, emit);
}

}  // namespace

void EncodeBlock(uint8_t* text, int32_t n) {
  textStart = text;
  blockLength = n;
  ResetModels(models);
  DcStartBlock(models, positionArray, n);
  if (n == 0) {
    RcFlush();
    return;
  }
  CoderEmitter emit;
  TransformBlock(text, n, emit, true);
  DcFinishBlock(models);
  EncodeNumber(models, primaryIndex, 0, 0);
}

int32_t BlockSortTransform(uint8_t* text, int32_t n, uint8_t* out) {
  textStart = text;
  blockLength = n;
  BufferEmitter emit{out};
  TransformBlock(text, n, emit, false);
  return primaryIndex;
}
