// SPDX-License-Identifier: MIT
// The workers' thread attributes: stack size and signal mask. Relies on POSIX threads.
#include "lib/worker.h"

#include <signal.h>

#include <cstddef>

#include "transform/morvel3.h"

namespace {

// A worker's stack: the deep sort's need and room for the coders' frames.
constexpr size_t kWorkerStackBytes = kSortStackBytes + (size_t{1} << 20);

// Starts fn(arg) on a new thread; false when it cannot be started.
bool StartWorkerThread(void* (*fn)(void*), void* arg, pthread_t* thread) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool started = pthread_attr_setstacksize(&attr, kWorkerStackBytes) == 0;
  // The new thread inherits the mask of this one, which is restored after.
  sigset_t all, saved;
  sigfillset(&all);
  started = started && pthread_sigmask(SIG_SETMASK, &all, &saved) == 0;
  if (started) {
    started = pthread_create(thread, &attr, fn, arg) == 0;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
  pthread_attr_destroy(&attr);
  return started;
}

}  // namespace

int32_t StartWorkerThreads(void* (*fn)(void*), void* arg, pthread_t* threads, int32_t count) {
  int32_t started = 0;
  while (started < count && StartWorkerThread(fn, arg, &threads[started])) ++started;
  return started;
}

void StopWorkerThreads(std::mutex& mutex, std::condition_variable& wake, bool& stop,
                       pthread_t* threads, int32_t count) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  wake.notify_all();
  for (int32_t i = 0; i < count; ++i) pthread_join(threads[i], nullptr);
}
