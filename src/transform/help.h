// Copying the order of partner positions: the range sorts as the positions dist bytes to the
// left of its own do. Relies on the transform state of morvel3.h.
#pragma once
#include <cstdint>

// [first, last): positions whose partners v - dist (-31 <= dist <= 31, dist != 0) are peak
// positions already in their final rows in one bucket; z: the row of one partner. Sorts the range
// into the order of its partners' rows; the partner rows are left as they were. Must not alias.
void indiana(int32_t* first, int32_t* last, int32_t dist, int32_t* z);
