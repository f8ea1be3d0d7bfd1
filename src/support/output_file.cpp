// SPDX-License-Identifier: MIT
// The safe writer: temporary files made with O_CREAT | O_EXCL | O_NOFOLLOW beside their target,
// fsync, renameat and the directory's fsync; the in-place and direct fallbacks. Relies on the
// signal module's record of the run's file.
#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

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

// Opens the existing regular file leaf for writing in place, truncated, and records it so that a
// signal removes the incomplete file. -1 when it is not such a file or cannot be written.
int OpenInPlace(int dirFd, const char* leaf, const struct stat& old, bool mayWriteLinked) {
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
  SignalBlock block;
  if (!RecordRunFile(dirFd, leaf) || ftruncate(fd, 0) != 0) {
    ClearRunFile();
    close(fd);
    return -1;
  }
  return fd;
}

// Opens the output's descriptor: a temporary file, or the existing file in place.
int OpenDescriptor(const char* leaf, bool exists, const struct stat& old, bool mayWriteLinked,
                   OutputFile* out) {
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
  out->kind = OutputKind::kInPlace;
  return OpenInPlace(out->dirFd, leaf, old, mayWriteLinked);
}

void CloseDir(OutputFile* out) {
  if (out->dirFd >= 0) close(out->dirFd);
  out->dirFd = -1;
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
  if (dirFd < 0) {
    // A directory that cannot be read can still hold a file that can be written, as before.
    if (errno == EACCES) return OpenDirect(path, out);
    return false;
  }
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
  if (ok && out->kind != OutputKind::kDirect) ok = fsync(fileno(out->stream)) == 0;
  ok = std::fclose(out->stream) == 0 && ok;
  out->stream = nullptr;
  if (!ok) {
    DiscardOutput(out);
    return false;
  }
  if (out->kind == OutputKind::kReplace) {
    SignalBlock block;
    ok = renameat(out->dirFd, out->tempName, out->dirFd, out->name.c_str()) == 0;
    if (!ok) unlinkat(out->dirFd, out->tempName, 0);
    ClearRunFile();
  } else if (out->kind == OutputKind::kInPlace) {
    SignalBlock block;
    ClearRunFile();
  }
  // The rename is on disk only once the directory is; some file systems refuse a directory's
  // fsync, which changes nothing about the file.
  if (ok && out->kind == OutputKind::kReplace) fsync(out->dirFd);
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
  {
    SignalBlock block;
    const char* made = out->kind == OutputKind::kReplace ? out->tempName : out->name.c_str();
    unlinkat(out->dirFd, made, 0);
    ClearRunFile();
  }
  CloseDir(out);
}
