// SPDX-License-Identifier: MIT
// How many threads a run uses: the QUEN_THREADS environment variable, else the processors this
// process may use (quen_threads_default()), and no more than working memory allows (half of
// quen_memory_available(), and the QUEN_MEMORY_LIMIT cap). One thread where the library knows
// neither.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int32_t kMaxThreads = 1024;

// The value of QUEN_THREADS: 1 .. kMaxThreads, or 0 when it is anything else.
int32_t ParseThreadCount(const char* text);

// The value of QUEN_MEMORY_LIMIT: bytes, or KiB, MiB or GiB with a k, m or g (either case) after
// the digits; 0 when it is anything else (also 0 itself or past 2^64 bytes).
uint64_t ParseMemoryLimit(const char* text);

// The run's memory cap in bytes: QUEN_MEMORY_LIMIT when it is valid; else 0 (no cap), after a
// message when it is set but invalid.
uint64_t RequestedMemoryLimit();

// The thread count of the run: QUEN_THREADS when it is valid; else the processors available, after
// a message when it is set but invalid.
int32_t RequestedThreads();

// The library's worker threads (QUEN_PARAM_THREADS) for a run of threads threads, packing and
// unpacking alike: QUEN_THREADS counts the threads that sort blocks (packing) or walk them back
// (unpacking). One is the main thread doing everything itself; from two on, that many workers
// do it while the main thread codes the blocks in order beside them.
uint64_t WorkerThreads(int32_t threads);

// The largest count up to threads (never below 1) whose working memory, fixed + count x perThread
// bytes, fits half of the memory available and the cap limit (0: none); threads when nothing is
// known of the memory and there is no cap.
int32_t ThreadsWithinMemory(int32_t threads, size_t fixed, size_t perThread, uint64_t limit = 0);
