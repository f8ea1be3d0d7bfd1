// SPDX-License-Identifier: MIT
// The run's thread count and its memory budget, from the QUEN_THREADS and QUEN_MEMORY_LIMIT
// environment variables and what the library reads off the machine (quen_threads_default(),
// quen_memory_available()).
#include "threads.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "names.h"
#include "quen.h"

namespace {

int32_t AvailableProcessors() {
  uint32_t count = quen_threads_default();
  if (count < 1) return 1;
  return count < static_cast<uint32_t>(kMaxThreads) ? static_cast<int32_t>(count) : kMaxThreads;
}

}  // namespace

uint64_t ParseMemoryLimit(const char* text) {
  uint64_t bytes = 0;
  return ParseByteSize(text, &bytes) ? bytes : 0;
}

uint64_t RequestedMemoryLimit() {
  const char* text = std::getenv("QUEN_MEMORY_LIMIT");
  if (text == nullptr) return 0;
  uint64_t limit = ParseMemoryLimit(text);
  if (limit == 0) {
    std::printf("\nQUEN_MEMORY_LIMIT='%s' is not a number of bytes (k, m or g after it for KiB, "
                "MiB or GiB); no limit", ShownName(text).c_str());
  }
  return limit;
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
