// SPDX-License-Identifier: MIT
// How many threads a run uses: the QUEN_THREADS environment variable, else the processors this
// process may use (quen_threads_default()), and no more than working memory allows (half of
// quen_memory_available()). One thread where the library knows neither.
#pragma once
#include <cstdint>

#include "thread_budget.h"  // QUEN_THREADS's values and the memory bound, shared with quenz

// The thread count of the run: QUEN_THREADS when it is valid; else the processors available, after
// a message when it is set but invalid.
int32_t RequestedThreads();
