// SPDX-License-Identifier: MIT
// The console side of a run: the clock, fatal errors, the per-file time, the usage text, the
// progress marks and the report of a broken invariant. Relies on the standard streams and the
// types of quen.h.
#pragma once
#include <chrono>
#include <cstdint>

#include "quen.h"

// A run's clock: Read() counts milliseconds from its making.
class RunClock {
 public:
  RunClock() : start_(std::chrono::steady_clock::now()) {}
  // The count wraps after 49 days; differences of two readings stay right across the wrap.
  uint32_t Read() const;

 private:
  std::chrono::steady_clock::time_point start_;
};

// Prints message, waits for one character on standard input (end of input ends the wait) and
// ends the process with exit code code (kStatusUsage or kStatusFatal). Never returns.
[[noreturn]] void FatalError(const char* message, int code);

// "\t%lums" with the milliseconds since start (a reading of clock), ending a per-file line.
void PrintFileTime(const RunClock& clock, uint32_t start);

// The usage text, printed through FatalError with kStatusUsage.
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
