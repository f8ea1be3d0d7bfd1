// SPDX-License-Identifier: MIT
// The run's thread count and its memory budget, read from the environment, the affinity mask,
// /proc/meminfo and the process's cgroup (v2) files. Relies on Linux interfaces where present.
#include "threads.h"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "names.h"

namespace {

// The whole of a small file, or "" when it cannot be read.
std::string ReadSmallFile(const std::string& path) {
  std::string text;
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return text;
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0 && text.size() < (1u << 20)) {
    text.append(chunk, got);
  }
  std::fclose(f);
  return text;
}

// The unsigned decimal at *p (advanced past it); false when there is none or it passes max.
bool ReadDecimal(const char*& p, uint64_t max, uint64_t* value) {
  if (*p < '0' || *p > '9') return false;
  uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (v > (max - static_cast<uint64_t>(*p - '0')) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
  }
  *value = v;
  return true;
}

// The folders of this process's cgroup (v2) from its own up to the root, where the limits of
// every level apply. Empty when the process is in no v2 cgroup.
std::string CgroupDirectory() {
  std::string self = ReadSmallFile("/proc/self/cgroup");
  size_t at = self.find("0::");
  if (at == std::string::npos || (at != 0 && self[at - 1] != '\n')) return std::string();
  size_t end = self.find('\n', at);
  std::string path = self.substr(at + 3, end == std::string::npos ? end : end - at - 3);
  if (path.empty() || path[0] != '/') return std::string();
  return "/sys/fs/cgroup" + (path == "/" ? std::string() : path);
}

// The smallest limit that file (cpu.max or memory.max) sets in the cgroup's folder or above it;
// 0 when none does.
template <class Parse>
uint64_t CgroupLimit(const char* file, Parse parse) {
  std::string dir = CgroupDirectory();
  uint64_t least = 0;
  while (!dir.empty() && dir.size() >= std::strlen("/sys/fs/cgroup")) {
    uint64_t limit = parse(ReadSmallFile(dir + "/" + file).c_str());
    if (limit != 0 && (least == 0 || limit < least)) least = limit;
    size_t slash = dir.rfind('/');
    if (dir.size() == std::strlen("/sys/fs/cgroup") || slash == std::string::npos) break;
    dir.resize(slash);
  }
  return least;
}

int32_t AvailableProcessors() {
  int32_t count = 1;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) count = CPU_COUNT(&set);
  uint64_t quota = CgroupLimit("cpu.max", [](const char* t) {
    return static_cast<uint64_t>(ParseCpuMax(t));
  });
  if (quota != 0 && quota < static_cast<uint64_t>(count)) count = static_cast<int32_t>(quota);
  if (count < 1) count = 1;
  return count < kMaxThreads ? count : kMaxThreads;
}

}  // namespace

int32_t ParseThreadCount(const char* text) {
  uint64_t value = 0;
  const char* p = text;
  if (!ReadDecimal(p, kMaxThreads, &value) || *p != '\0' || value < 1) return 0;
  return static_cast<int32_t>(value);
}

int32_t ParseCpuMax(const char* text) {
  const char* p = text;
  uint64_t quota = 0, period = 0;
  if (!ReadDecimal(p, uint64_t{1} << 40, &quota) || *p++ != ' ') return 0;
  if (!ReadDecimal(p, uint64_t{1} << 40, &period) || period == 0 || quota == 0) return 0;
  uint64_t count = (quota + period - 1) / period;
  return static_cast<int32_t>(count < kMaxThreads ? count : kMaxThreads);
}

uint64_t ParseMemAvailable(const char* meminfo) {
  const char* line = std::strstr(meminfo, "MemAvailable:");
  if (line == nullptr || (line != meminfo && line[-1] != '\n')) return 0;
  const char* p = line + std::strlen("MemAvailable:");
  while (*p == ' ') ++p;
  uint64_t kib = 0;
  if (!ReadDecimal(p, uint64_t{1} << 50, &kib)) return 0;
  return kib * 1024;
}

uint64_t ParseMemoryMax(const char* text) {
  const char* p = text;
  uint64_t bytes = 0;
  if (!ReadDecimal(p, ~uint64_t{0}, &bytes) || (*p != '\n' && *p != '\0')) return 0;
  return bytes;
}

int32_t RequestedThreads() {
  const char* text = std::getenv("QUEN_THREADS");
  int32_t count = text != nullptr ? ParseThreadCount(text) : 0;
  if (count != 0) return count;
  count = AvailableProcessors();
  if (text != nullptr) {
    std::printf("\nQUEN_THREADS='%s' is not a whole number from 1 to %d; using %d threads",
                ShownName(text).c_str(), static_cast<int>(kMaxThreads), static_cast<int>(count));
  }
  return count;
}

int32_t ThreadsWithinMemory(int32_t threads, size_t fixed, size_t perThread) {
  uint64_t available = ParseMemAvailable(ReadSmallFile("/proc/meminfo").c_str());
  uint64_t cgroup = CgroupLimit("memory.max", [](const char* t) { return ParseMemoryMax(t); });
  if (cgroup != 0 && (available == 0 || cgroup < available)) available = cgroup;
  if (available == 0) return threads;
  uint64_t budget = available / 2;
  // A 32-bit process cannot hold more than its address space, whatever the machine has.
  budget = std::min<uint64_t>(budget, SIZE_MAX / 2);
  if (fixed >= budget) return 1;
  uint64_t fit = perThread == 0 ? static_cast<uint64_t>(threads) : (budget - fixed) / perThread;
  if (fit < 1) return 1;
  return fit < static_cast<uint64_t>(threads) ? static_cast<int32_t>(fit) : threads;
}
