// The run's clock, FatalError and the per-file time. Relies on <chrono> and standard output.
#include "cli/console.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {
std::chrono::steady_clock::time_point runStart = std::chrono::steady_clock::now();
}

const char* const kUsageText =
    "\nCall format:\nquen {e|d} [-bSize] <arch> [<file1> ...]\nDefault: -b4m or -b4096k";

void StartClock() { runStart = std::chrono::steady_clock::now(); }

uint32_t ReadClock() {
  auto elapsed = std::chrono::steady_clock::now() - runStart;
  // The count wraps after 49 days; differences of two readings stay right across the wrap.
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void FatalError(const char* message, int code) {
  std::fputs(message, stdout);
  std::fflush(stdout);
  std::getchar();  // one key, or the end of input
  std::exit(code);
}

void PrintFileTime(uint32_t start) {
  std::printf("\t%lums", static_cast<unsigned long>(ReadClock() - start));
}
