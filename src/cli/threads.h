// SPDX-License-Identifier: MIT
// How many threads a run uses: the QUEN_THREADS environment variable, else the processors this
// process may use (quen_threads_default()), and no more than working memory allows (half of
// quen_memory_available(), and the QUEN_MEMORY_LIMIT cap). One thread where the library knows
// neither.
#pragma once
#include <cstdint>

#include "thread_budget.h"  // QUEN_THREADS's values and the memory bound, shared with quenz

// The value of QUEN_MEMORY_LIMIT: bytes, or KiB, MiB or GiB with a k, m or g (either case) after
// the digits; 0 when it is anything else (also 0 itself or past 2^64 bytes).
uint64_t ParseMemoryLimit(const char* text);

// The run's memory cap in bytes: QUEN_MEMORY_LIMIT when it is valid; else 0 (no cap), after a
// message when it is set but invalid.
uint64_t RequestedMemoryLimit();

// The thread count of the run: QUEN_THREADS when it is valid; else the processors available, after
// a message when it is set but invalid.
int32_t RequestedThreads();
