// SPDX-License-Identifier: MIT
// QUEN_THREADS's values and the memory bound on threads. Relies on quen_memory_available().
#include "thread_budget.h"

#include <algorithm>
#include <cstdint>

#include "quen.h"

static_assert(kMaxThreads == QUEN_MAX_THREADS, "QUEN_THREADS takes what a context takes");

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

bool ParseByteSize(const char* text, uint64_t* bytes) {
  uint64_t value = 0;
  const char* p = text;
  if (*p < '0' || *p > '9') return false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  int shift = 0;
  if (*p == 'k' || *p == 'K') shift = 10;
  if (*p == 'm' || *p == 'M') shift = 20;
  if (*p == 'g' || *p == 'G') shift = 30;
  if (shift != 0) ++p;
  if (*p != '\0' || value > (UINT64_MAX >> shift)) return false;
  *bytes = value << shift;
  return true;
}

uint64_t WorkerThreads(int32_t threads) {
  return threads > 1 ? static_cast<uint64_t>(threads) : 0;
}

int32_t ThreadsWithinMemory(int32_t threads, size_t fixed, size_t perThread, uint64_t limit) {
  uint64_t available = quen_memory_available();
  uint64_t budget = available / 2;
  // A cap binds as it is, beside half of what the system has.
  if (limit != 0 && (budget == 0 || limit < budget)) budget = limit;
  if (budget == 0) return threads;
  // A 32-bit process cannot hold more than its address space, whatever the machine has.
  budget = std::min<uint64_t>(budget, SIZE_MAX / 2);
  if (fixed >= budget) return 1;
  uint64_t fit = perThread == 0 ? static_cast<uint64_t>(threads) : (budget - fixed) / perThread;
  if (fit < 1) return 1;
  return fit < static_cast<uint64_t>(threads) ? static_cast<int32_t>(fit) : threads;
}
