// SPDX-License-Identifier: MIT
// The console side of a run: the clock, fatal errors, the per-file time, the usage text, the
// progress marks and the report of a broken invariant. Relies on the standard streams and the
// types of quen.h.
#pragma once
#include <cstdint>

#include "quen.h"

// Starts the run's clock; ReadClock() then counts milliseconds from this call.
void StartClock();
uint32_t ReadClock();

// Prints message, waits for one character on standard input (end of input ends the wait) and
// ends the process with exit code code (-1: status 255, -2: status 254). Never returns.
[[noreturn]] void FatalError(const char* message, int code);

// "\t%lums" with the milliseconds since start (a clock reading), ending a per-file line.
void PrintFileTime(uint32_t start);

// The usage text, printed through FatalError with -1.
extern const char* const kUsageText;

// Progress marks on standard output: "D" before a block's sort, backspace and "W" after it,
// "H" for a block unpacked. A context's progress function (its argument unused).
void PrintMark(void* unused, uint64_t block, int phase);

// Reports a broken internal invariant (a bug, never bad input) and ends the program with abort.
[[noreturn]] void FailInternalCheck(const quen_error_detail& check);

// The working memory figure the "block: ...m, memory: ...k" line shows for a block size:
// 6 x block size + 4005 + 555832 (the static tables of the program's first form), kept as it
// is whatever the library really holds, since scripts read the line.
int32_t MemoryFigure(int32_t blockSize);
