// The console side of a run: the clock, fatal errors, the per-file time and the usage text.
// Relies on the standard streams only.
#pragma once
#include <cstdint>

#include "common/status.h"
#include "lib/context.h"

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
// "H" for a block unpacked.
Progress ConsoleProgress();

// Reports a broken internal invariant (a bug, never bad input) and ends the program with abort.
[[noreturn]] void FailInternalCheck(const InternalCheck& check);
