// SPDX-License-Identifier: MIT
// The progress line. It is drawn only on the caller's thread (from the library's byte reports
// and the file's reads); the file's own counts are atomics, since unpacked blocks are written
// on a worker. Relies on isatty and the monotonic clock.
#include "progress.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace {

constexpr int64_t kFirstDrawNs = 1000000000;  // a run shorter than a second shows no line
constexpr int64_t kRedrawNs = 250000000;      // at most four times a second
constexpr int64_t kNever = INT64_MAX;

bool verboseRun = false;
bool quietRun = false;
bool terminal = false;

std::string fileShown;
uint64_t fileSize = 0;
bool filePacking = true;
int64_t startNs = 0;
int64_t nextDrawNs = kNever;
// The library's counts: those of the streams before the current one, and the current one's.
uint64_t baseRead = 0, baseWritten = 0, streamRead = 0, streamWritten = 0;
std::atomic<uint64_t> ownRead{0};
std::atomic<uint64_t> ownWritten{0};
size_t shownLength = 0;  // characters of the line on the terminal; 0: none

int64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A byte count in the unit that keeps it short.
std::string Bytes(uint64_t n) {
  char text[32];
  if (n < 10000) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(n));
  } else if (n < (uint64_t{10000} << 10)) {
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(n) / 1024.0);
  } else if (n < (uint64_t{10000} << 20)) {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(n) / 1048576.0);
  } else {
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(n) / 1073741824.0);
  }
  return text;
}

// The line's text at now for in bytes read and out written: the ratio, the speed of the
// unpacked side and, for the live line with a known size, the percentage and the time left by
// done, the input's bytes coded through; for the summary, the time taken.
std::string LineText(int64_t now, uint64_t in, uint64_t out, uint64_t done, bool summary) {
  uint64_t packed = filePacking ? out : in;
  uint64_t unpacked = filePacking ? in : out;
  double seconds = static_cast<double>(now - startNs) / 1e9;
  std::string text = fileShown + ": " + Bytes(in) + " read, " + Bytes(out) + " written";
  char part[96];
  if (unpacked > 0) {
    std::snprintf(part, sizeof part, ", ratio %.3f",
                  static_cast<double>(packed) / static_cast<double>(unpacked));
    text += part;
  }
  if (seconds > 0) {
    std::snprintf(part, sizeof part, ", %.1f MB/s", static_cast<double>(unpacked) / seconds / 1e6);
    text += part;
  }
  if (summary) {
    std::snprintf(part, sizeof part, ", %.1f s", seconds);
    return text + part;
  }
  if (fileSize > 0 && done <= fileSize) {
    double fraction = static_cast<double>(done) / static_cast<double>(fileSize);
    std::snprintf(part, sizeof part, ", %.0f%%", fraction * 100.0);
    text += part;
    if (fraction > 0.001) {
      long left = static_cast<long>(seconds * (1.0 - fraction) / fraction + 0.5);
      std::snprintf(part, sizeof part, ", %ld:%02ld left", left / 60, left % 60);
      text += part;
    }
  }
  return text;
}

// Draws text over the line shown, blanking what a longer line left.
void Draw(const std::string& text) {
  std::string line = "\r" + text;
  if (text.size() < shownLength) line += std::string(shownLength - text.size(), ' ') + "\r" + text;
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  shownLength = text.size() == 0 ? 1 : text.size();
}

// Redraws the line when it is due, with the further of the library's and the file's counts.
void MaybeDraw() {
  if (nextDrawNs == kNever) return;
  int64_t now = NowNs();
  if (now < nextDrawNs) return;
  nextDrawNs = now + kRedrawNs;
  uint64_t in = std::max(baseRead + streamRead, ownRead.load(std::memory_order_relaxed));
  uint64_t out = std::max(baseWritten + streamWritten, ownWritten.load(std::memory_order_relaxed));
  // Reads run ahead of the coding (packing reads blocks for the workers): the part done is the
  // library's, once it has reported.
  uint64_t done = baseRead + streamRead != 0 ? baseRead + streamRead : in;
  Draw(LineText(now, in, out, done, false));
}

}  // namespace

void SetProgressStyle(bool verbose, bool quiet) {
  verboseRun = verbose;
  quietRun = quiet;
  terminal = isatty(STDERR_FILENO) != 0;
}

void StartProgress(const std::string& shown, uint64_t inputSize, bool packing) {
  fileShown = shown;
  fileSize = inputSize;
  filePacking = packing;
  baseRead = baseWritten = streamRead = streamWritten = 0;
  ownRead.store(0);
  ownWritten.store(0);
  startNs = NowNs();
  nextDrawNs = terminal && !quietRun ? startNs + kFirstDrawNs : kNever;
}

void NextProgressStream() {
  baseRead += streamRead;
  baseWritten += streamWritten;
  streamRead = streamWritten = 0;
}

void ReportProgressBytes(void*, uint64_t, int, uint64_t bytesRead, uint64_t bytesWritten) {
  streamRead = bytesRead;
  streamWritten = bytesWritten;
  MaybeDraw();
}

void CountRead(uint64_t bytes) {
  ownRead.fetch_add(bytes, std::memory_order_relaxed);
  MaybeDraw();
}

void CountWritten(uint64_t bytes) { ownWritten.fetch_add(bytes, std::memory_order_relaxed); }

void FinishProgress(bool complete) {
  nextDrawNs = kNever;
  if (verboseRun && complete) {
    std::string text = LineText(NowNs(), ownRead.load(), ownWritten.load(), 0, true);
    if (shownLength != 0) {
      Draw(text);
      std::fputc('\n', stderr);
      shownLength = 0;
    } else {
      std::fprintf(stderr, "%s\n", text.c_str());
    }
    return;
  }
  EraseProgressLine();
}

void EraseProgressLine() {
  if (shownLength == 0) return;
  std::fprintf(stderr, "\r%s\r", std::string(shownLength, ' ').c_str());
  std::fflush(stderr);
  shownLength = 0;
}
