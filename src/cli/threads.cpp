// SPDX-License-Identifier: MIT
// The run's thread count and its memory budget, from the QUEN_THREADS environment variable and
// what the library reads off the machine (quen_threads_default(), quen_memory_available()).
#include "threads.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "names.h"
#include "quen.h"

namespace {

static_assert(kMaxThreads == QUEN_MAX_THREADS, "QUEN_THREADS takes what a context takes");

int32_t AvailableProcessors() {
  uint32_t count = quen_threads_default();
  if (count < 1) return 1;
  return count < static_cast<uint32_t>(kMaxThreads) ? static_cast<int32_t>(count) : kMaxThreads;
}

}  // namespace

int32_t ParseThreadCount(const char* text) {
  uint64_t value = 0;
  const char* p = text;
  if (*p < '0' || *p > '9') return 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > static_cast<uint64_t>(kMaxThreads)) return 0;
  }
  if (*p != '\0' || value < 1) return 0;
  return static_cast<int32_t>(value);
}

int32_t RequestedThreads() {
  const char* text = std::getenv("QUEN_THREADS");
  int32_t count = text != nullptr ? ParseThreadCount(text) : 0;
  if (count != 0) return count;
  count = AvailableProcessors();
  if (text != nullptr) {
    std::printf("\nQUEN_THREADS='%s' is not a whole number from 1 to %d; using %d threads",
                ShownName(text).c_str(), static_cast<int>(kMaxThreads), static_cast<int>(count));
  }
  return count;
}

uint64_t WorkerThreads(int32_t threads) {
  return threads > 1 ? static_cast<uint64_t>(threads) : 0;
}

int32_t ThreadsWithinMemory(int32_t threads, size_t fixed, size_t perThread) {
  uint64_t available = quen_memory_available();
  if (available == 0) return threads;
  uint64_t budget = available / 2;
  // A 32-bit process cannot hold more than its address space, whatever the machine has.
  budget = std::min<uint64_t>(budget, SIZE_MAX / 2);
  if (fixed >= budget) return 1;
  uint64_t fit = perThread == 0 ? static_cast<uint64_t>(threads) : (budget - fixed) / perThread;
  if (fit < 1) return 1;
  return fit < static_cast<uint64_t>(threads) ? static_cast<int32_t>(fit) : threads;
}
