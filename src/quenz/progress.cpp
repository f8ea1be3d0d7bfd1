// SPDX-License-Identifier: MIT
// The progress line. The counters are atomics, and the right to draw is taken with a
// compare-and-swap on the next drawing time, so that the caller's thread and a worker of the
// library never draw at once. Relies on isatty and the monotonic clock.
#include "progress.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace {

constexpr int64_t kFirstDrawNs = 1000000000;  // a run shorter than a second shows no line
constexpr int64_t kRedrawNs = 250000000;      // at most four times a second

bool verboseRun = false;
bool quietRun = false;
bool terminal = false;

std::string fileShown;
uint64_t fileSize = 0;
bool filePacking = true;
int64_t startNs = 0;
std::atomic<uint64_t> readBytes{0};
std::atomic<uint64_t> writtenBytes{0};
std::atomic<int64_t> nextDrawNs{INT64_MAX};
std::atomic<size_t> shownLength{0};  // characters of the line on the terminal; 0: none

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

// The line's text at now: read, written, ratio, speed of the unpacked side, and with a known
// size the percentage and the time left.
std::string LineText(int64_t now, bool summary) {
  uint64_t in = readBytes.load(std::memory_order_relaxed);
  uint64_t out = writtenBytes.load(std::memory_order_relaxed);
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
  if (fileSize > 0 && in <= fileSize) {
    double done = static_cast<double>(in) / static_cast<double>(fileSize);
    std::snprintf(part, sizeof part, ", %.0f%%", done * 100.0);
    text += part;
    if (done > 0.001) {
      long left = static_cast<long>(seconds * (1.0 - done) / done + 0.5);
      std::snprintf(part, sizeof part, ", %ld:%02ld left", left / 60, left % 60);
      text += part;
    }
  }
  return text;
}

void Draw(const std::string& text) {
  size_t before = shownLength.load();
  std::string line = "\r" + text;
  if (text.size() < before) line += std::string(before - text.size(), ' ') + "\r" + text;
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  shownLength.store(text.size() == 0 ? 1 : text.size());
}

void MaybeDraw() {
  int64_t due = nextDrawNs.load(std::memory_order_relaxed);
  if (due == INT64_MAX) return;
  int64_t now = NowNs();
  if (now < due) return;
  if (!nextDrawNs.compare_exchange_strong(due, now + kRedrawNs)) return;
  Draw(LineText(now, false));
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
  readBytes.store(0);
  writtenBytes.store(0);
  startNs = NowNs();
  bool live = terminal && !quietRun;
  nextDrawNs.store(live ? startNs + kFirstDrawNs : INT64_MAX);
}

void CountRead(uint64_t bytes) {
  readBytes.fetch_add(bytes, std::memory_order_relaxed);
  MaybeDraw();
}

void CountWritten(uint64_t bytes) {
  writtenBytes.fetch_add(bytes, std::memory_order_relaxed);
  MaybeDraw();
}

void FinishProgress(bool complete) {
  nextDrawNs.store(INT64_MAX);
  if (verboseRun && complete) {
    std::string text = LineText(NowNs(), true);
    if (shownLength.load() != 0) {
      Draw(text);
      std::fputc('\n', stderr);
      shownLength.store(0);
    } else {
      std::fprintf(stderr, "%s\n", text.c_str());
    }
    return;
  }
  EraseProgressLine();
}

void EraseProgressLine() {
  size_t length = shownLength.exchange(0);
  if (length == 0) return;
  std::fprintf(stderr, "\r%s\r", std::string(length, ' ').c_str());
  std::fflush(stderr);
}
