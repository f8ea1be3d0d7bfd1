// SPDX-License-Identifier: MIT
// The run's thread count and its memory budget, from the QUEN_THREADS and QUEN_MEMORY_LIMIT
// environment variables and what the library reads off the machine (quen_threads_default(),
// quen_memory_available()).
#include "threads.h"

#include <cstdio>
#include <cstdlib>

#include "names.h"
#include "quen.h"

namespace {

static_assert(kMaxThreads == QUEN_MAX_THREADS, "QUEN_THREADS takes what a context takes");

// The unsigned decimal at *p (advanced past it); false when there is none or it passes max.
bool ReadDecimal(const char*& p, uint64_t max, uint64_t* value) {
  if (*p < '0' || *p > '9') return false;
  uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (v > (max - static_cast<uint64_t>(*p - '0')) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
  }
  *value = v;
  return true;
}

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

uint64_t ParseMemoryLimit(const char* text) {
  const char* p = text;
  uint64_t value = 0;
  if (!ReadDecimal(p, ~uint64_t{0}, &value) || value == 0) return 0;
  int shift = 0;
  switch (*p) {
    case '\0': break;
    case 'k': case 'K': shift = 10; ++p; break;
    case 'm': case 'M': shift = 20; ++p; break;
    case 'g': case 'G': shift = 30; ++p; break;
    default: return 0;
  }
  if (*p != '\0' || value > (~uint64_t{0} >> shift)) return 0;
  return value << shift;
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

uint64_t WorkerThreads(int32_t threads) {
  return threads > 1 ? static_cast<uint64_t>(threads) : 0;
}

int32_t ThreadsWithinMemory(int32_t threads, size_t fixed, size_t perThread, uint64_t limit) {
  uint64_t available = quen_memory_available();
  uint64_t budget = available / 2;
  // The user's cap binds as it is, beside half of what the system has.
  if (limit != 0 && (budget == 0 || limit < budget)) budget = limit;
  if (budget == 0) return threads;
  if (fixed >= budget) return 1;
  uint64_t fit = perThread == 0 ? static_cast<uint64_t>(threads) : (budget - fixed) / perThread;
  if (fit < 1) return 1;
  return fit < static_cast<uint64_t>(threads) ? static_cast<int32_t>(fit) : threads;
}
