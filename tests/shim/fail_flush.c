// SPDX-License-Identifier: MIT
// A library the tests preload into the program (LD_PRELOAD) to stand for a disk that fails to
// write back: fsync, fdatasync and syncfs report an I/O error and flush nothing. Built without
// sanitizers, as it is loaded before their runtime.
#define _GNU_SOURCE
#include <errno.h>
#include <unistd.h>

int fsync(int fd) {
  (void)fd;
  errno = EIO;
  return -1;
}

int fdatasync(int fd) {
  (void)fd;
  errno = EIO;
  return -1;
}

int syncfs(int fd) {
  (void)fd;
  errno = EIO;
  return -1;
}
