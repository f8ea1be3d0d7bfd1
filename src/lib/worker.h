// Starting the library's worker threads: an explicit stack that fits the deep sort's nesting
// (kSortStackBytes) and every signal blocked, so that signals reach the caller's threads only.
// Relies on POSIX threads.
#pragma once
#include <pthread.h>

// Starts fn(arg) on a new thread; false when it cannot be started.
bool StartWorkerThread(void* (*fn)(void*), void* arg, pthread_t* thread);
