// SPDX-License-Identifier: MIT
// Starting and stopping the library's worker threads: an explicit stack that fits the deep
// sort's nesting (kSortStackBytes) and every signal blocked, so that signals reach the caller's
// threads only. Relies on POSIX threads.
#pragma once
#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

// Starts fn(arg) on up to count threads, into threads[0..]; returns how many started (they
// start in order, and the first that cannot be started ends the run).
int32_t StartWorkerThreads(void* (*fn)(void*), void* arg, pthread_t* threads, int32_t count);
// Sets stop under mutex, wakes every thread waiting on wake, and joins threads[0..count-1].
void StopWorkerThreads(std::mutex& mutex, std::condition_variable& wake, bool& stop,
                       pthread_t* threads, int32_t count);
