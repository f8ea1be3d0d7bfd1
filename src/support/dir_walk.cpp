// SPDX-License-Identifier: MIT
// OpenParentDir: the component-by-component walk with openat(O_DIRECTORY | O_NOFOLLOW).
#include "dir_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Holds one directory descriptor at a time while walking a name. OpenParentDir cuts a component
// off at each slash, OpenComponent opens it relative to the current descriptor, and WhyNotOpened
// classifies a failure through that same descriptor before it is closed. WhyNotOpened starts from
// the errno of the failed open, so no other call may come between them.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Why component (in the open directory dirFd) could not be opened as a directory.
WalkResult WhyNotOpened(int dirFd, const char* component) {
  int error = errno;
  struct stat info;
  WalkResult why = WalkResult::kFailed;
  if (fstatat(dirFd, component, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(info.st_mode)) why = WalkResult::kSymlink;
    else if (!S_ISDIR(info.st_mode)) why = WalkResult::kNotDirectory;
  } else if (errno == ENOENT) {
    why = WalkResult::kMissing;
  }
  // Puts back the open's error, which fstatat may have overwritten.
  errno = error;
  return why;
}

int OpenComponent(int dirFd, const char* component, bool create) {
  int fd = openat(dirFd, component, kDirFlags);
  if (fd < 0 && errno == ENOENT && create) {
    // EEXIST means the name appeared after the first open; the second open still refuses it if it
    // is a link.
    if (mkdirat(dirFd, component, 0777) == 0 || errno == EEXIST) fd = openat(dirFd, component, kDirFlags);
  }
  return fd;
}

}  // namespace

WalkOutcome OpenParentDir(int baseFd, const char* name, bool create) {
  WalkOutcome outcome{WalkResult::kFailed, -1, nullptr, 0};
  // A new descriptor, so that the loop can close each one it leaves while baseFd stays open.
  int fd = openat(baseFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return outcome;
  const char* p = name;
  for (const char* slash; (slash = std::strchr(p, '/')) != nullptr; p = slash + 1) {
    std::string component(p, static_cast<size_t>(slash - p));
    if (component.empty()) continue;
    int next = -1;
    if (component == "..") {
      outcome.result = WalkResult::kParent;
    } else if ((next = OpenComponent(fd, component.c_str(), create)) < 0) {
      outcome.result = WhyNotOpened(fd, component.c_str());
    }
    if (next < 0) {
      close(fd);
      // When "a/b/c" stops at b, this is 3, the length of "a/b".
      outcome.stopEnd = static_cast<size_t>(slash - name);
      return outcome;
    }
    close(fd);
    fd = next;
  }
  outcome.result = WalkResult::kOk;
  outcome.dirFd = fd;
  outcome.leaf = p;
  return outcome;
}
