// SPDX-License-Identifier: MIT
// The safe writer: new files made without a name (O_TMPFILE) and linked under their name once
// complete, other outputs in temporary files made with O_CREAT | O_EXCL | O_NOFOLLOW beside their
// target and renamed with renameat, each flushed and its directory flushed (now or at the run's
// end, as durability.h decides); the copy over a file whose directory takes no new file, and the
// direct fallback. Relies on the signal module's record of the run's file.
#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "durability.h"
#include "signals.h"

namespace {

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr int kMaxLinkHops = 40;

// A short name that is new with high likelihood: ".quen-" and eight hex digits (the final name
// may be near NAME_MAX, the temporary one stays short).
void MakeTempName(char* buffer, size_t size) {
  static uint32_t counter = 0;
  uint64_t clock = static_cast<uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  uint64_t mixed = (clock ^ static_cast<uint64_t>(getpid()) << 32) + ++counter * 0x9E3779B97F4A7C15u;
  mixed ^= mixed >> 29;
  mixed *= 0xBF58476D1CE4E5B9u;
  std::snprintf(buffer, size, ".quen-%08x", static_cast<unsigned>(mixed >> 32));
}

// True when a temporary file could be made but not renamed over the existing file: the
// directory is sticky and neither it nor the file belongs to this user.
bool StickyBlocksRename(int dirFd, const struct stat& old) {
  struct stat dir;
  uid_t me = geteuid();
  if (me == 0 || fstat(dirFd, &dir) != 0) return false;
  return (dir.st_mode & S_ISVTX) != 0 && dir.st_uid != me && old.st_uid != me;
}

// Makes the temporary file in dirFd and records it for the signal handler. -1 when none can be made.
int CreateTemp(int dirFd, OutputFile* out) {
  SignalBlock block;
  for (int attempt = 0; attempt < 100; ++attempt) {
    MakeTempName(out->tempName, sizeof out->tempName);
    int fd = openat(dirFd, out->tempName, kCreateFlags, 0666);
    if (fd >= 0) {
      RecordRunFile(dirFd, out->tempName);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Whether /proc/self/fd names this process's descriptors, the one way a user can link a file
// open without a name into a directory (linkat with AT_EMPTY_PATH takes a privilege). Looked
// at once a run.
bool CanLinkDescriptors() {
  static const bool known = access("/proc/self/fd", X_OK) == 0;  // set once, also across threads
  return known;
}

// A new file without a name in dirFd, 0666 less the umask, for CommitOutput to link: nothing is
// left of it whenever the run ends first, and it needs neither a temporary name nor the cleanup
// record. -1 where the system or the file system has no such file (the caller makes a named one).
int CreateUnnamedBeside(int dirFd) {
#ifdef O_TMPFILE
  if (CanLinkDescriptors()) return openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
#endif
  (void)dirFd;
  return -1;
}

// Gives the unnamed file open on fd its final name. A file that appeared under that name since
// the output was opened is replaced as any output replaces one: the file is linked under a
// temporary name that is renamed over it. False (errno set, nothing named) when it cannot be.
bool LinkUnnamed(OutputFile* out, int fd) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, path, out->dirFd, out->name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno != EEXIST) return false;
  SignalBlock block;
  bool linked = false;
  for (int attempt = 0; attempt < 100 && !linked; ++attempt) {
    MakeTempName(out->tempName, sizeof out->tempName);
    linked = linkat(AT_FDCWD, path, out->dirFd, out->tempName, AT_SYMLINK_FOLLOW) == 0;
    if (!linked && errno != EEXIST) break;
  }
  if (!linked) return false;
  RecordRunFile(out->dirFd, out->tempName);
  bool ok = renameat(out->dirFd, out->tempName, out->dirFd, out->name.c_str()) == 0;
  int error = errno;
  if (!ok) unlinkat(out->dirFd, out->tempName, 0);
  ClearRunFile(out->dirFd, out->tempName);
  errno = error;
  return ok;
}

// Removes the name leaf in dirFd if it still names the file seen as made.
void RemoveIfSame(int dirFd, const char* leaf, const struct stat& made) {
  struct stat there;
  if (fstatat(dirFd, leaf, &there, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(there, made)) {
    unlinkat(dirFd, leaf, 0);
  }
}

// Opens the existing regular file leaf for writing, without truncating it: the copy goes over
// it only once the output is complete. -1 when it is not such a file or cannot be written.
int OpenTarget(int dirFd, const char* leaf, const struct stat& old, bool mayWriteLinked) {
  if (!S_ISREG(old.st_mode) || (old.st_nlink != 1 && !mayWriteLinked)) {
    errno = EACCES;
    return -1;
  }
  int fd = openat(dirFd, leaf, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat now;
  // The name may have been swapped since it was looked at: write only the file that was seen.
  if (fstat(fd, &now) != 0 || !SameFile(now, old)) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

// A new temporary file under TMPDIR (or /tmp) that has no name, so that nothing is left of it
// whenever the run ends: O_TMPFILE where the file system has it, else a named file removed at
// once (with the cleanup signals held in between). Open for reading and writing; -1 when none
// can be made.
int CreateUnnamedTemp() {
  const char* base = std::getenv("TMPDIR");
  if (base == nullptr || *base == '\0') base = "/tmp";
  int fd = -1;
#ifdef O_TMPFILE
  fd = open(base, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
#endif
  int dirFd = open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return -1;
  char name[16];
  SignalBlock block;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    MakeTempName(name, sizeof name);
    fd = openat(dirFd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd >= 0) unlinkat(dirFd, name, 0);
  int error = errno;
  close(dirFd);
  errno = error;
  return fd;
}

// The copy over an existing file: the target opened without truncation and an unnamed temporary
// file for the output. -1 when the target cannot be written; -1 with out->refused when it could
// be, but no temporary file can be made.
int OpenCopyOver(const char* leaf, const struct stat& old, bool mayWriteLinked, OutputFile* out) {
  out->kind = OutputKind::kCopyOver;
  out->targetFd = OpenTarget(out->dirFd, leaf, old, mayWriteLinked);
  if (out->targetFd < 0) return -1;
  int fd = CreateUnnamedTemp();
  if (fd < 0) {
    int error = errno;
    close(out->targetFd);
    out->targetFd = -1;
    out->refused = true;
    errno = error;
  }
  return fd;
}

// Reserves room for size bytes in the file fd (of oldSize bytes) without changing its bytes.
// False (errno set, the file as it was) when the room cannot be had or size passes the file
// size limit, which would make the copy fail part way.
bool ReserveRoom(int fd, off_t size, off_t oldSize) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<uint64_t>(size) > static_cast<uint64_t>(limit.rlim_cur)) {
    errno = EFBIG;
    return false;
  }
  if (size <= oldSize) return true;
  int error = 0;
#ifdef FALLOC_FL_KEEP_SIZE
  // Blocks reserved past the end, the size kept: a failure leaves the file's bytes as they were.
  error = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0 ? 0 : errno;
  if (error != EOPNOTSUPP && error != ENOSYS) {
    errno = error;
    return error == 0;
  }
#endif
  error = posix_fallocate(fd, 0, size);
  if (error == 0) return true;
  if (ftruncate(fd, oldSize) != 0) {}  // back to the old size; its bytes were not changed
  errno = error;
  return false;
}

// Copies the whole temporary file over the target, cuts the target to its size and flushes it.
// Called with the cleanup signals held, after ReserveRoom.
bool CopyOver(int from, int to, off_t size) {
  char buffer[1 << 16];
  for (off_t at = 0; at < size;) {
    ssize_t got = pread(from, buffer, sizeof buffer, at);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      if (got == 0) errno = EIO;
      return false;
    }
    for (ssize_t put = 0; put < got;) {
      ssize_t n = pwrite(to, buffer + put, static_cast<size_t>(got - put), at + put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      put += n;
    }
    at += got;
  }
  return ftruncate(to, size) == 0 && SyncInPlace(to);
}

// The commit of a kCopyOver output whose stream is flushed: reserve, then copy with signals held.
bool CommitCopy(OutputFile* out) {
  struct stat made, target;
  int from = fileno(out->stream);
  if (fstat(from, &made) != 0 || fstat(out->targetFd, &target) != 0) return false;
  SignalBlock block;
  if (!ReserveRoom(out->targetFd, made.st_size, target.st_size)) {
    out->refused = true;
    return false;
  }
  return CopyOver(from, out->targetFd, made.st_size);
}

// Opens the output's descriptor: a temporary file beside the target, or the copy over it.
int OpenDescriptor(const char* leaf, bool exists, const struct stat& old, bool mayWriteLinked,
                   OutputFile* out) {
  if (!exists) {
    int fd = CreateUnnamedBeside(out->dirFd);
    if (fd >= 0) {
      out->kind = OutputKind::kReplace;
      out->unnamed = true;
      return fd;
    }
  }
  if (!exists || !StickyBlocksRename(out->dirFd, old)) {
    int fd = CreateTemp(out->dirFd, out);
    if (fd >= 0) {
      out->kind = OutputKind::kReplace;
      if (exists && S_ISREG(old.st_mode) && fchmod(fd, old.st_mode & 0777) != 0) {
        int error = errno;
        close(fd);
        DiscardOutput(out);
        errno = error;
        return -1;
      }
      return fd;
    }
    if ((errno != EACCES && errno != EPERM) || !exists) return -1;
  }
  return OpenCopyOver(leaf, old, mayWriteLinked, out);
}

void CloseDir(OutputFile* out) {
  if (out->dirFd >= 0) close(out->dirFd);
  out->dirFd = -1;
}

void CloseTarget(OutputFile* out) {
  if (out->targetFd >= 0) close(out->targetFd);
  out->targetFd = -1;
}

// Follows path while it names a symbolic link; relative targets are read from the link's
// directory. Gives up after kMaxLinkHops (the later open then fails as a loop would).
std::string FollowLinks(const char* path) {
  std::string at = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    char target[PATH_MAX];
    ssize_t n = readlink(at.c_str(), target, sizeof target - 1);
    if (n < 0) break;
    std::string next(target, static_cast<size_t>(n));
    size_t slash = at.rfind('/');
    if (next[0] != '/' && slash != std::string::npos) next = at.substr(0, slash + 1) + next;
    at = next;
  }
  return at;
}

bool SameAsStandardStream(const struct stat& info) {
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat stream;
    if (fstat(fd, &stream) == 0 && SameFile(stream, info)) {
      return true;
    }
  }
  return false;
}

bool OpenDirect(const char* path, OutputFile* out) {
  out->kind = OutputKind::kDirect;
  out->name = path;
  out->stream = std::fopen(path, "wb");
  if (out->stream == nullptr) return false;
  struct stat info;
  out->regular = fstat(fileno(out->stream), &info) == 0 && S_ISREG(info.st_mode);
  return true;
}

}  // namespace

bool OpenOutputAt(int dirFd, const char* leaf, bool mayWriteLinked, OutputFile* out) {
  *out = OutputFile();
  out->dirFd = dirFd;
  out->name = leaf;
  struct stat old;
  bool exists = fstatat(dirFd, leaf, &old, AT_SYMLINK_NOFOLLOW) == 0;
  // No file can be renamed to "", "." or ".." (a name that ends in '/', say), nor over a directory.
  bool unnamed = leaf[0] == '\0' || std::strcmp(leaf, ".") == 0 || std::strcmp(leaf, "..") == 0;
  if (unnamed || (exists && S_ISDIR(old.st_mode))) {
    CloseDir(out);
    errno = EISDIR;
    return false;
  }
  out->replaces = exists;
  if (exists) out->replaced = old;
  int fd = OpenDescriptor(leaf, exists, old, mayWriteLinked, out);
  if (fd >= 0 && (out->stream = fdopen(fd, "wb")) == nullptr) {
    int error = errno;
    close(fd);
    DiscardOutput(out);
    errno = error;
    return false;
  }
  if (fd < 0) CloseDir(out);
  return fd >= 0;
}

bool OpenOutputPath(const char* path, OutputFile* out) {
  struct stat info;
  if (stat(path, &info) == 0 && (!S_ISREG(info.st_mode) || SameAsStandardStream(info))) {
    return OpenDirect(path, out);
  }
  std::string target = FollowLinks(path);
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::string leaf = slash == std::string::npos ? target : target.substr(slash + 1);
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#ifdef O_PATH
  // A directory that may be searched but not read still takes new files, or its files copies:
  // a descriptor of its path serves every call the output makes in it.
  if (dirFd < 0 && errno == EACCES) dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
  if (dirFd < 0 && errno == EACCES) return OpenDirect(path, out);
#endif
  if (dirFd < 0) return false;
  return OpenOutputAt(dirFd, leaf.c_str(), true, out);
}

bool IsOutputFile(const OutputFile& out, const struct stat& info) {
  struct stat own;
  if (out.stream != nullptr && fstat(fileno(out.stream), &own) == 0 && SameFile(own, info)) {
    return true;
  }
  return out.replaces && SameFile(out.replaced, info);
}

bool CommitOutput(OutputFile* out) {
  bool ok = std::fflush(out->stream) == 0 && std::ferror(out->stream) == 0;
  SyncDirectory dir(out->dirFd);
  // A file that replaces another is on disk before its name moves; a new one may wait for the
  // run's end (durability.h).
  if (ok && out->kind == OutputKind::kReplace) {
    ok = SyncFileBeforeRename(fileno(out->stream), &dir, out->replaces);
  }
  // The copy reads the temporary file through its descriptor, so it comes before the close.
  if (ok && out->kind == OutputKind::kCopyOver) ok = CommitCopy(out);
  // An unnamed file is linked through a descriptor of its own, after the close has reported
  // any late write error, so that no file that failed gets a name. Out of descriptors, it is
  // linked through the stream's before the close, and its name removed if the close fails.
  int keep = -1;
  bool linkedEarly = false;
  struct stat made = {};
  if (ok && out->unnamed && (keep = fcntl(fileno(out->stream), F_DUPFD_CLOEXEC, 0)) < 0) {
    ok = fstat(fileno(out->stream), &made) == 0 && LinkUnnamed(out, fileno(out->stream));
    linkedEarly = ok;
  }
  int error = errno;
  ok = std::fclose(out->stream) == 0 && ok;
  out->stream = nullptr;
  if (!ok && linkedEarly) RemoveIfSame(out->dirFd, out->name.c_str(), made);
  if (ok && keep >= 0) {
    ok = LinkUnnamed(out, keep);
    error = errno;
  }
  if (keep >= 0) close(keep);
  if (!ok) {
    DiscardOutput(out);
    errno = error;
    return false;
  }
  if (out->kind == OutputKind::kReplace && !out->unnamed) {
    SignalBlock block;
    ok = renameat(out->dirFd, out->tempName, out->dirFd, out->name.c_str()) == 0;
    if (!ok) unlinkat(out->dirFd, out->tempName, 0);
    ClearRunFile(out->dirFd, out->tempName);
  }
  // The new name is on disk only once the directory is.
  if (ok && out->kind == OutputKind::kReplace) SyncDirectoryAfterRename(&dir);
  CloseTarget(out);
  CloseDir(out);
  return ok;
}

void DiscardOutput(OutputFile* out) {
  if (out->stream != nullptr) std::fclose(out->stream);
  out->stream = nullptr;
  if (out->kind == OutputKind::kDirect) {
    if (out->regular) std::remove(out->name.c_str());
    return;
  }
  // An unnamed file is gone with its descriptor, and the file it was to be copied over was not
  // touched.
  if (out->kind == OutputKind::kReplace && !out->unnamed) {
    SignalBlock block;
    unlinkat(out->dirFd, out->tempName, 0);
    ClearRunFile(out->dirFd, out->tempName);
  }
  CloseTarget(out);
  CloseDir(out);
}
