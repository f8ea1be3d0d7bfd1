// SPDX-License-Identifier: MIT
// Inputs read through their descriptors and outputs through the safe writer or standard output.
// Relies on the safe writer of program support, the name escaping, the progress counts and the
// messages of report.h.
#include "files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "names.h"
#include "progress.h"
#include "report.h"

namespace {

// Both stdio buffers have static storage because a stream keeps using the memory given to setvbuf
// until it is closed, long after the function that set it has returned.
constexpr size_t kStreamBuffer = 1 << 18;
char stdoutBuffer[kStreamBuffer];
char fileBuffer[kStreamBuffer];  // one output file is open at a time

constexpr int kPipeSize = 1 << 20;  // Linux's default most for an unprivileged process

std::string ErrorText(int error) { return std::strerror(error); }

}  // namespace

// The name "-" selects standard input, so a file really called that has to be given as "./-". The
// later failures close the descriptor again and leave fd at -1.
bool OpenInput(const std::string& path, Input* in) {
  in->standard = path == "-";
  in->path = in->standard ? "" : path;
  in->shown = in->standard ? "(stdin)" : ShownName(path.c_str());
  in->fd = in->standard ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (in->fd < 0) {
    Fail(in->shown, ErrorText(errno));
    return false;
  }
  if (fstat(in->fd, &in->info) != 0) {
    Fail(in->shown, ErrorText(errno));
    CloseInput(in);
    return false;
  }
  if (S_ISDIR(in->info.st_mode)) {
    Fail(in->shown, "is a directory, skipped");
    CloseInput(in);
    return false;
  }
#ifdef F_SETPIPE_SZ
  // A pipe of 64 KiB makes the writer and this process take turns 64 times per 4 MiB block;
  // a larger one (as far as the system allows) lets the writer run ahead. Only an advice.
  if (S_ISFIFO(in->info.st_mode)) fcntl(in->fd, F_SETPIPE_SZ, kPipeSize);
#endif
  return true;
}

// Safe to repeat: fd becomes -1, so a second call closes nothing.
void CloseInput(Input* in) {
  if (!in->standard && in->fd >= 0) close(in->fd);
  in->fd = -1;
}

// A call never mixes sources: with 8 bytes held and a capacity of 100 it returns 8, and the next
// call reads the descriptor. A short count is therefore no sign of the end; only 0 is, for a
// capacity above 0.
size_t ReadSome(Input* in, void* dst, size_t capacity) {
  if (capacity == 0) return 0;
  if (in->heldPos < in->held.size()) {
    size_t n = std::min(capacity, in->held.size() - in->heldPos);
    std::memcpy(dst, in->held.data() + in->heldPos, n);
    in->heldPos += n;
    if (in->heldPos == in->held.size()) {
      in->held.clear();
      in->heldPos = 0;
    }
    return n;
  }
  // A read error is sticky, but bytes held before it are still handed out first.
  if (in->error != 0) return 0;
  for (;;) {
    ssize_t n = read(in->fd, dst, capacity);
    if (n >= 0) {
      // Bytes are counted when they leave the descriptor, here or in Peek, so held or given-back
      // bytes are not counted twice.
      CountRead(static_cast<uint64_t>(n));
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) {
      in->error = errno;
      return 0;
    }
  }
}

void GiveBack(Input* in, const void* bytes, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  // The new vector is complete before the old one is replaced, so bytes may point into in->held
  // itself. With 5 bytes held, 3 of them consumed, giving back 2 leaves those 2 followed by the 2
  // unread ones.
  std::vector<uint8_t> held(p, p + size);
  held.insert(held.end(), in->held.begin() + static_cast<std::ptrdiff_t>(in->heldPos),
              in->held.end());
  in->held.swap(held);
  in->heldPos = 0;
}

// The pointer handed out is into in->held, so it holds only until the next call that changes the
// held bytes. The count may exceed want when more was already held.
size_t Peek(Input* in, size_t want, const uint8_t** bytes) {
  // Dropping the consumed front first makes held.size() the count of unread bytes, which the loop
  // compares with want.
  if (in->heldPos != 0) {
    in->held.erase(in->held.begin(), in->held.begin() + static_cast<std::ptrdiff_t>(in->heldPos));
    in->heldPos = 0;
  }
  while (in->held.size() < want && in->error == 0) {
    uint8_t chunk[4096];
    // Never reads past want: for 6000 bytes with none held, at most 4096 are asked for, then the
    // remaining 1904 if that read was full.
    ssize_t n = read(in->fd, chunk, std::min(sizeof chunk, want - in->held.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) in->error = errno;
    if (n <= 0) break;
    CountRead(static_cast<uint64_t>(n));
    in->held.insert(in->held.end(), chunk, chunk + n);
  }
  *bytes = in->held.data();
  return in->held.size();
}

bool OpenStandardOutput(bool packed, bool force, Output* out) {
  out->standard = true;
  out->shown = "(stdout)";
  if (packed && !force && isatty(STDOUT_FILENO)) {
    Fail("(stdout)", "packed data not written to a terminal (use -f to force)");
    return false;
  }
  // setvbuf has to come before any other operation on the stream, so it is done on the first
  // opening only.
  static bool buffered = false;
  if (!buffered) std::setvbuf(stdout, stdoutBuffer, _IOFBF, sizeof stdoutBuffer);
  buffered = true;
  out->stream = stdout;
  return true;
}

bool OpenOutputFile(const std::string& path, bool force, Output* out) {
  out->standard = false;
  out->shown = ShownName(path.c_str());
  size_t slash = path.rfind('/');
  // The slash stays with the directory, so "/a" gives "/" and not an empty name; a path without
  // one uses ".".
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    Fail(out->shown, ErrorText(errno));
    return false;
  }
  struct stat old;
  // AT_SYMLINK_NOFOLLOW makes a link count as existing even when its target is missing.
  if (!force && fstatat(dirFd, leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    close(dirFd);
    Fail(out->shown, "already exists, not overwritten (use -f to overwrite)");
    return false;
  }
  if (!OpenOutputAt(dirFd, leaf.c_str(), false, &out->file)) {
    Fail(out->shown, ErrorText(errno));
    return false;
  }
  out->stream = out->file.stream;
  std::setvbuf(out->stream, fileBuffer, _IOFBF, sizeof fileBuffer);
  return true;
}

int WriteOutput(void* opaque, const void* bytes, size_t size) {
  Output& out = *static_cast<Output*>(opaque);
  if (out.failed) return 1;
  // Success may only mean that the bytes reached the stdio buffer; a failure to write them can
  // surface at a later call or at the flush in FinishOutput.
  if (std::fwrite(bytes, 1, size, out.stream) != size) {
    out.failed = true;
    out.error = errno;
    return 1;
  }
  CountWritten(size);
  return 0;
}

void FailWrite(const Output& out) {
  struct sigaction now;
  // With a null new action, sigaction only reads the current disposition.
  if (out.standard && out.error == EPIPE && sigaction(SIGPIPE, nullptr, &now) == 0 &&
      now.sa_handler != SIG_IGN) {
    // Death by a signal does not flush stdio, so earlier messages go out first. If a handler
    // returns from the raise, the error is reported as usual below.
    std::fflush(stderr);
    raise(SIGPIPE);
  }
  Fail(out.shown, ErrorText(out.error));
}

bool FinishOutput(Output* out, const Input& in, bool synced) {
  if (out->standard) {
    if (!out->failed && std::fflush(out->stream) != 0) {
      out->failed = true;
      out->error = errno;
    }
    if (out->failed) {
      std::clearerr(out->stream);
      FailWrite(*out);
    }
    return !out->failed;
  }
  // The flush comes before the times are set, since a later write would change the modification
  // time again.
  if (!out->failed && std::fflush(out->stream) != 0) {
    out->failed = true;
    out->error = errno;
  }
  if (!out->failed && !in.standard) {
    // The input's permission bits and times; a failure here loses nothing of the data.
    int fd = fileno(out->stream);
    // The mask keeps set-user-ID, set-group-ID and sticky bits from carrying over: 04755 becomes
    // 0755.
    fchmod(fd, in.info.st_mode & 0777);
    const timespec times[2] = {in.info.st_atim, in.info.st_mtim};
    futimens(fd, times);
    if (synced && fsync(fd) != 0) {
      out->failed = true;
      out->error = errno;
    }
  }
  if (out->failed) {
    AbandonOutput(out);
    FailWrite(*out);
    return false;
  }
  // Cleared so that a stale errno is not reported; a commit that fails without setting it shows as
  // EIO.
  errno = 0;
  if (!CommitOutput(&out->file)) {
    int error = errno != 0 ? errno : EIO;
    out->stream = nullptr;
    Fail(out->shown, ErrorText(error));
    return false;
  }
  out->stream = nullptr;
  return true;
}

void AbandonOutput(Output* out) {
  if (out->standard) {
    std::fflush(out->stream);
    std::clearerr(out->stream);
    return;
  }
  // A null stream means the file was already committed or dropped, so calling this after
  // FinishOutput does nothing.
  if (out->stream != nullptr) DiscardOutput(&out->file);
  out->stream = nullptr;
}
