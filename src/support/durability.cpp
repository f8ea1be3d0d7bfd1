// SPDX-License-Identifier: MIT
// The run's flushes: fsync now, or descriptors held (duplicated) for one flush at the run's end,
// and past a few of them the whole file system flushed with syncfs (Linux), which on a disk
// costs about as much as a handful of fsyncs whatever the number of files. While many new files
// are written, a thread of its own flushes their file system early now and then, so that the
// writeback waits beside the decoding and the last flush has less left. Relies on POSIX fsync,
// dup and fstat, and std::thread.
#include "durability.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Held descriptors per kind before their file system is flushed whole instead; a few fsyncs at
// the end cost less than one syncfs, which also writes back whatever else is dirty there.
constexpr size_t kHeldFiles = 16;
constexpr size_t kHeldDirectories = 16;
// New files between early flushes of a file system flushed whole: about half an archive's
// names (measured on ext4 against 32, 64 and 85: 128 left the least for the end).
constexpr unsigned kFlushAhead = 128;

struct Held {
  dev_t device;
  ino_t inode;
  int fd;
};

SyncMode mode = SyncMode::kAlways;
std::vector<Held> files;        // new files to fsync at the end
std::vector<Held> directories;  // directories to fsync at the end, each once
std::vector<Held> fileSystems;  // file systems to flush whole (fd: any directory on it)
unsigned newFiles = 0;          // new files recorded for the end, for the early flushes

// The early flushes: one request at a time, taken by a thread that lives until the process
// ends (detached, its state never freed, so that an exit at any point finds it valid).
struct FlushAhead {
  std::mutex lock;
  std::condition_variable wake;  // a request for the thread
  std::condition_variable idle;  // the thread's flush done
  int requested = -1;            // a descriptor of the file system to flush, or -1
  bool busy = false;             // the thread is flushing
  bool failed = false;           // an early flush failed (and syncfs reports a failure once)
  bool started = false;
};

FlushAhead& Ahead() {
  static FlushAhead* ahead = new FlushAhead;
  return *ahead;
}

void FlushAheadLoop() {
  FlushAhead& a = Ahead();
  std::unique_lock<std::mutex> hold(a.lock);
  for (;;) {
    a.wake.wait(hold, [&] { return a.requested >= 0; });
    const int fd = a.requested;
    a.requested = -1;
    a.busy = true;
    hold.unlock();
#ifdef __linux__
    // Where the call is missing or refused, the flush at the end falls back to sync.
    const bool ok = syncfs(fd) == 0 || errno == ENOSYS || errno == EPERM;
#else
    const bool ok = true;
    (void)fd;
#endif
    hold.lock();
    a.busy = false;
    if (!ok) a.failed = true;
    a.idle.notify_all();
  }
}

// Asks for an early flush of the file system of fd (held in fileSystems until FinishSync),
// unless one is under way. Without a thread nothing is flushed early, and the end does it all.
void FlushEarly(int fd) {
  FlushAhead& a = Ahead();
  std::lock_guard<std::mutex> hold(a.lock);
  if (a.busy || a.requested >= 0) return;
  if (!a.started) {
    // The thread takes no signal: the cleanup handler runs on the threads that write files.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    try {
      std::thread(FlushAheadLoop).detach();
      a.started = true;
    } catch (const std::system_error&) {
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (!a.started) return;
  }
  a.requested = fd;
  a.wake.notify_one();
}

// Waits for an early flush under way and drops one not taken yet. False when one failed.
bool FinishEarlyFlushes() {
  FlushAhead& a = Ahead();
  std::unique_lock<std::mutex> hold(a.lock);
  a.requested = -1;
  a.idle.wait(hold, [&] { return !a.busy; });
  const bool ok = !a.failed;
  a.failed = false;
  return ok;
}

// Fills in dir's device and inode unless that was done; false when fstat fails.
bool Identify(SyncDirectory* dir) {
  if (dir->identified) return true;
  struct stat info;
  if (fstat(dir->fd, &info) != 0) return false;
  dir->device = info.st_dev;
  dir->inode = info.st_ino;
  dir->identified = true;
  return true;
}

// The record of device's file system flushed whole, or nullptr.
const Held* FlushedWhole(dev_t device) {
  for (const Held& h : fileSystems) {
    if (h.device == device) return &h;
  }
  return nullptr;
}

// Closes the held descriptors of device, which its flush covers.
void DropDevice(std::vector<Held>* list, dev_t device) {
  size_t kept = 0;
  for (const Held& h : *list) {
    if (h.device == device) {
      close(h.fd);
    } else {
      (*list)[kept++] = h;
    }
  }
  list->resize(kept);
}

// Records the file system of the directory dirFd for a flush of its own. False when that cannot
// be done here (no syncfs, no descriptor left): the caller flushes now.
bool FlushWholeLater(int dirFd, dev_t device) {
#ifdef __linux__
  if (FlushedWhole(device)) return true;
  int fd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  fileSystems.push_back(Held{device, 0, fd});
  DropDevice(&files, device);
  DropDevice(&directories, device);
  return true;
#else
  (void)dirFd;
  (void)device;
  return false;
#endif
}

// Holds fd (of the file seen as held) in list, or when the list is full records its file
// system. False when neither can be done.
bool HoldLater(int fd, int dirFd, Held held, std::vector<Held>* list, size_t limit) {
  if (FlushedWhole(held.device)) return true;
  if (list->size() < limit) {
    held.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (held.fd >= 0) {
      list->push_back(held);
      return true;
    }
  }
  return FlushWholeLater(dirFd, held.device);
}

}  // namespace

void SetSyncMode(SyncMode m) { mode = m; }

SyncMode CurrentSyncMode() { return mode; }

bool ParseSyncMode(const char* text, SyncMode* m) {
  if (std::strcmp(text, "always") == 0) {
    *m = SyncMode::kAlways;
  } else if (std::strcmp(text, "never") == 0) {
    *m = SyncMode::kNever;
  } else {
    return false;
  }
  return true;
}

bool SyncFileBeforeRename(int fd, SyncDirectory* dir, bool replaces) {
  if (mode == SyncMode::kNever) return true;
  // The file is known by its directory's file system, which is all its flush at the end needs.
  if (mode == SyncMode::kAtEnd && !replaces && Identify(dir) &&
      HoldLater(fd, dir->fd, Held{dir->device, 0, -1}, &files, kHeldFiles)) {
    const Held* whole = FlushedWhole(dir->device);
    if (++newFiles % kFlushAhead == 0 && whole != nullptr) FlushEarly(whole->fd);
    return true;
  }
  return fsync(fd) == 0;
}

void SyncDirectoryAfterRename(SyncDirectory* dir) {
  if (mode == SyncMode::kNever) return;
  if (mode == SyncMode::kAtEnd && Identify(dir)) {
    for (const Held& h : directories) {
      if (h.device == dir->device && h.inode == dir->inode) return;
    }
    Held held{dir->device, dir->inode, -1};
    if (HoldLater(dir->fd, dir->fd, held, &directories, kHeldDirectories)) return;
  }
  fsync(dir->fd);
}

bool SyncInPlace(int fd) { return mode == SyncMode::kNever || fsync(fd) == 0; }

bool FinishSync() {
  // Before the descriptors the thread may be using are closed.
  bool ok = FinishEarlyFlushes();
  newFiles = 0;
  for (const Held& h : fileSystems) {
#ifdef __linux__
    // A kernel without the call (or a filter that refuses it) still has sync, which on Linux
    // waits for the writeback.
    if (syncfs(h.fd) != 0) {
      if (errno == ENOSYS || errno == EPERM) {
        sync();
      } else {
        ok = false;
      }
    }
#endif
    close(h.fd);
  }
  for (const Held& h : files) {
    if (fsync(h.fd) != 0) ok = false;
    close(h.fd);
  }
  // After the files, so that each directory's entries name flushed files.
  for (const Held& h : directories) {
    fsync(h.fd);
    close(h.fd);
  }
  fileSystems.clear();
  files.clear();
  directories.clear();
  return ok;
}

SyncPending PendingSync() {
  return SyncPending{static_cast<int>(files.size()), static_cast<int>(directories.size()),
                     static_cast<int>(fileSystems.size())};
}
