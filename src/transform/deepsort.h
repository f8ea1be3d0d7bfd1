// The deep sort of ranges that agree on at least 150 key bytes, with the anchors that let it copy
// the order of already finished positions 1 to 31 bytes away. Relies on the transform state of
// morvel3.h, on indiana (help.h) and on QuickSortWordPairs (pairs.h).
#pragma once
#include <cstdint>

// Block set-up before the bucket sorts: no anchor tables yet, K = (n + 127) >> 7 stretches, the
// repeat cache emptied. n >= 1.
void BeginDeepSort(int32_t n);
// After the bucket sorts: frees the anchor tables if they were allocated.
void ReleaseAnchors();
// Allocates K anchor offsets and K anchor rows, all empty. Returns false when memory ran out
// (then nothing is allocated and the caller must not use the anchors).
bool AllocateAnchors();
void FreeAnchors();
// Sorts [first, last) of the position array (peak positions of the current bucket that agree on
// key bytes 0 .. depth - 4) into the final order and anchors its positions. Fewer than two
// positions: returns at once. Sets sortAborted instead when the budget runs out or the anchor
// tables cannot be had; the range is then left in some permutation.
void DeepSort(int32_t* first, int32_t* last, int32_t base);
// Partitions [first, last) against the word of position pivot + bytes (1 <= bytes <= 31), one
// word per pass for ceil(bytes / 4) passes from base down. Returns the first row of the middle
// part and stores the row after it in *end; the lower part sorts below it, the upper above.
int32_t* PartitionByWords(int32_t* first, int32_t* last, int32_t base, int32_t bytes,
                          int32_t pivot, int32_t** end);

// A range of many positions whose first two positions agree far beyond the deep depth is a long
// stretch repeated many times over (a short period, or one string copied again and again):
// sorting it by comparisons would spend the block's whole budget before giving up, so the
// callers send such a block to the fallback at once (its order is the same). first..last: rows
// of positions of the block; reads at most 4096 bytes in front of two of them.
bool RepeatsFar(const int32_t* first, const int32_t* last);
