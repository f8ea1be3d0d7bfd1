// The forward block-sorting transform of one block: the sort driver and the state that the
// comparison sorts share with it. Relies on the working memory (front/memory.h) for the text
// buffer with its zero guard, the position array and the symbol buffer.
#pragma once
#include <cstdint>
#include <cstring>

#include "cli/memory.h"

// text: the block's first byte in the text buffer (kGuardSize zero bytes in front, spare byte
// after); 0 <= n <= blockSize. Codes the block through the distance coder and prints the progress
// marks; n = 0 ends the stored file. Uses positionArray and symbolBuffer as working memory.
void EncodeBlock(uint8_t* text, int32_t n);

// The same sort and passes for 1 <= n <= blockSize, text in the text buffer as above; writes the
// transformed block to out[0..n-1] (out must not alias the text buffer, positionArray or
// symbolBuffer) and returns the primary index. Prints nothing; for tests and benchmarks.
int32_t BlockSortTransform(uint8_t* text, int32_t n, uint8_t* out);

// Process-wide state of the transform, shared by the comparison sorts.
extern uint8_t* textStart;            // text[0] of the current block
extern int32_t blockLength;           // n
extern int32_t primaryIndex;          // row of position n - 1
extern int32_t r[65537];              // first row of every bucket; r[65536] = n
extern int32_t bucketCursor[65536];   // one past the last peak row of every bucket while sorting
extern int32_t symbolCursor[256];     // next free row from the bottom of every group (final pass)
extern int32_t currentBucket;         // bucket being sorted

// Comparison word at offset o from the text start: the four bytes text[o..o+3], little-endian.
// Every byte in front of the text buffer reads as 0, as the zero guard continues there; o must
// not exceed n - 3.
static inline uint32_t WordAt(int32_t o) {
  if (o < -kGuardSize) return 0;
  uint32_t w;
  std::memcpy(&w, textStart + o, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap32(w);
#endif
  return w;
}

// Hints the cache to fetch the word at offset o. Any o is allowed: the address is formed as an
// integer, and a prefetch never faults, so stale or out-of-block offsets cost nothing but time.
static inline void PrefetchWordAt(int32_t o) {
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(textStart) +
                                                   static_cast<uintptr_t>(static_cast<intptr_t>(o))));
}

// Bucket number of position v (0 <= v < n): text[v - 1] + 256 * text[v], the guard giving
// text[-1] = 0.
static inline int32_t BucketOf(int32_t v) { return textStart[v - 1] | (textStart[v] << 8); }

// Work budget of the comparison sorts for one block. The deep sorts spend it (about one unit per
// comparison word read); when it is used up, or the nesting of deep sorts grows too deep, they
// set sortAborted and return at once, and the block's order is computed by FallbackSuffixSort.
extern bool sortAborted;
extern int64_t sortWorkLeft;
static inline void SpendSortWork(int64_t units) {
  sortWorkLeft -= units;
  if (sortWorkLeft < 0) sortAborted = true;
}
// Test and benchmark hook: work units allowed per block byte (default kDefaultWorkPerByte);
// 0 sends every block that needs a deep sort to the fallback.
constexpr int32_t kDefaultWorkPerByte = 12;
void SetSortWorkPerByte(int32_t units);
// Test hook: when set, every non-empty block is sorted by the fallback alone.
void SetForceFallbackSort(bool force);
