// Copying the order of partner positions: the range sorts as the positions dist bytes to the
// left of its own do. Relies on the transform state of morvel3.h.
#pragma once
#include <cstdint>

// [first, last): positions whose partners v - dist (-31 <= dist <= 31, dist != 0) are peak
// positions already in their final rows in one bucket; z: the row of one partner. Sorts the range
// into the order of its partners' rows and returns true; the partner rows are left as they were.
// Rows in [unfinished, unfinishedEnd) (which holds the range) are never taken as partners: they
// are not in their final order yet. When the walk cannot find every partner elsewhere in the
// bucket (a long repetition can put partners among those rows), it restores the rows it touched
// and returns false, leaving the range's positions in some order for another sort.
bool indiana(int32_t* first, int32_t* last, int32_t dist, int32_t* z, const int32_t* unfinished,
             const int32_t* unfinishedEnd);
