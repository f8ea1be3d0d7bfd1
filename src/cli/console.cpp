// SPDX-License-Identifier: MIT
// The run's clock, FatalError, the per-file time, the progress marks, the report of a broken
// invariant and the memory figure. Relies on <chrono> and standard output.
#include "console.h"

#include <cstdio>
#include <cstdlib>

#include "durability.h"

const char* const kUsageText =
    "\nCall format:\nquen {e|d} [-bSize] <arch> [<file1> ...]\nDefault: -b4m or -b4096k";

uint32_t RunClock::Read() const {
  auto elapsed = std::chrono::steady_clock::now() - start_;
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void FatalError(const char* message, int code) {
  FinishSync();  // the files finished before the error stay, on disk
  std::fputs(message, stdout);
  std::fflush(stdout);
  std::getchar();  // one key, or the end of input
  std::exit(code);
}

void PrintFileTime(const RunClock& clock, uint32_t start) {
  std::printf("\t%lums", static_cast<unsigned long>(clock.Read() - start));
}

void PrintMark(void*, uint64_t, int phase) {
  if (phase == QUEN_PHASE_SORTING) {
    std::putchar('D');
  } else if (phase == QUEN_PHASE_SORTED) {
    std::putchar('\b');
    std::putchar('W');
  } else {
    std::putchar('H');
  }
}

void FailInternalCheck(const quen_error_detail& check) {
  std::fflush(stdout);
  std::printf("\nAssertion failed: %s, function %s, file %s, line %d\n", check.condition,
              check.function, check.file, check.line);
  std::fflush(stdout);
  std::abort();
}

int32_t MemoryFigure(int32_t blockSize) { return 6 * blockSize + 4005 + 555832; }
