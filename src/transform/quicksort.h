// The bucket refinement sort: ranges of the position array whose positions agree on their first
// key bytes are sorted four left-context bytes at a time. Relies on the transform state of
// morvel3.h and hands long equal runs to DeepSort (deepsort.h).
#pragma once
#include <cstdint>

// A comparison base is held as the signed offset from the text start (the negated depth): the
// word of position v at base b is WordAt(b + v).

// Sorts [first, last) of the position array (positions of one bucket that agree on key bytes
// 0 .. depth - 4) into the final order. Writes only that range and, for ranges that fit, words of
// its rows in a static key pool of 64 Ki entries (shared as a stack by nested calls).
void QuickSortWords(int32_t* first, int32_t* last, int32_t base);
// Returns one of x, y, z whose word at base is the median of their three words; among positions
// with equal words, the one the comparisons of quicksort.cpp reach (the sorted order does not
// depend on which).
int32_t MedianOfThree(int32_t x, int32_t y, int32_t z, int32_t base);
// The depth of a base in bytes.
static inline int32_t GetDepth(int32_t base) { return -base; }
