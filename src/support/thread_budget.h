// SPDX-License-Identifier: MIT
// The thread rules both programs follow: QUEN_THREADS's values, and no more threads than half of
// the memory the library says is available (quen_memory_available()) holds.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int32_t kMaxThreads = 1024;

// The value of QUEN_THREADS: 1 .. kMaxThreads, or 0 when it is anything else.
int32_t ParseThreadCount(const char* text);

// A size in bytes as both programs take one (QUEN_MEMORY_LIMIT, quenz's -b and -M): a decimal
// number, then nothing (bytes) or one of k, m, g (upper case too) for KiB, MiB, GiB. False for
// anything else or a size past 64 bits; 0 is a size here, refused by the callers that need more.
bool ParseByteSize(const char* text, uint64_t* bytes);

// The library's worker threads (QUEN_PARAM_THREADS) for a run of threads threads, packing and
// unpacking alike: QUEN_THREADS counts the threads that sort blocks (packing) or walk them back
// (unpacking). One is the main thread doing everything itself; from two on, that many workers
// do it while the main thread codes the blocks in order beside them.
uint64_t WorkerThreads(int32_t threads);

// The largest count up to threads (never below 1) whose working memory, fixed + count x perThread
// bytes, fits half of the memory available and the cap limit (0: none); threads when nothing is
// known of the memory and there is no cap.
int32_t ThreadsWithinMemory(int32_t threads, size_t fixed, size_t perThread, uint64_t limit = 0);
