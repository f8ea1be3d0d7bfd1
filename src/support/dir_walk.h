// SPDX-License-Identifier: MIT
// Walking the directories of a relative name below a base directory without following a
// symbolic link in any of them. POSIX only (openat, mkdirat, fstatat).
#pragma once
#include <cstddef>

enum class WalkResult {
  kOk,            // *dirFd holds the directory of the last component
  kSymlink,       // a directory component is a symbolic link
  kMissing,       // a directory component does not exist (and was not to be created)
  kNotDirectory,  // a directory component is something else than a directory
  kParent,        // a directory component is ".."
  kFailed,        // another error (see errno)
};

struct WalkOutcome {
  WalkResult result;
  int dirFd;         // kOk: a new descriptor the caller closes; otherwise -1
  const char* leaf;  // kOk: the last component (the text after the last '/', maybe empty)
  size_t stopEnd;    // not kOk: the length of the name up to the end of the failing component
};

// Opens, one component after the other, every directory that name (zero-terminated) passes
// through below baseFd (borrowed; AT_FDCWD for the working directory), each with O_NOFOLLOW, so
// that nothing can swap a component for a link between a check and its use. Empty and "."
// components are walked as they stand; a leading '/' only makes an empty component. With create,
// missing directories are made with 0777 less the umask. Never follows a link, never opens the
// last component.
WalkOutcome OpenParentDir(int baseFd, const char* name, bool create);
