// The repetition-aware sort: eight key bytes per partition level, and an insertion sort of short
// ranges whose comparisons remember repeated stretches of the block. Relies on the transform state
// of morvel3.h and on QuickSortWords (quicksort.h).
#pragma once
#include <cstdint>

// Block set-up of the repeat cache: records of earlier blocks no longer count.
void ResetRepeatCache();
// Sorts [first, last) (positions of one range that agree on the key bytes in front of the word at
// base) into the final order: eight key bytes per partition level, ranges of at most 64
// positions by insertion with CompareWithRepeats. Writes only that range.
void QuickSortWordPairs(int32_t* first, int32_t* last, int32_t base);
// x, y: offsets from the text start of the words of two positions of one range at one base.
// Returns 1 when the context read from x sorts above the one read from y, else 0; updates the
// repeat cache.
int32_t CompareWithRepeats(int32_t x, int32_t y);
