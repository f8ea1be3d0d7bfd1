// SPDX-License-Identifier: MIT
// A library the tests preload into the program (LD_PRELOAD) to stand for a disk that fails to
// write back. With QUEN_TEST_FAIL_FLUSH=all, fsync, fdatasync and syncfs report an I/O error
// and flush nothing; with first-syncfs only the first syncfs does, as the kernel reports a
// write-back error to the first syncfs after it and not again. Built without sanitizers, as it
// is loaded before their runtime.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int FailsAll(void) {
  const char* how = getenv("QUEN_TEST_FAIL_FLUSH");
  return how != NULL && strcmp(how, "all") == 0;
}

static int Failed(void) {
  errno = EIO;
  return -1;
}

int fsync(int fd) {
  if (FailsAll()) return Failed();
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return real(fd);
}

int fdatasync(int fd) {
  if (FailsAll()) return Failed();
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  return real(fd);
}

int syncfs(int fd) {
  static int calls = 0;  // the early flushes run on one thread at a time
  if (FailsAll() || __atomic_fetch_add(&calls, 1, __ATOMIC_SEQ_CST) == 0) return Failed();
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "syncfs");
  return real(fd);
}
