// SPDX-License-Identifier: MIT
// What the machine gives this process: quen_threads_default() (the processors of its affinity
// mask, within a cgroup cpu.max quota) and quen_memory_available() (MemAvailable, within a cgroup
// memory.max). This is the one place in the library that reads system files by name:
// /proc/meminfo, /proc/self/cgroup and the cpu.max and memory.max files of the process's cgroup
// (v2) and those above it under /sys/fs/cgroup. Relies on Linux interfaces where present (the
// affinity mask through sched_getaffinity, else the online processor count); elsewhere, or when
// nothing can be read, the functions say 0 (unknown). Nothing here is kept between calls.
#include "lib/resources.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "quen.h"

namespace {

const char kCgroupRoot[] = "/sys/fs/cgroup";

// The whole of a small file (at most 1 MiB of it), or "" when it cannot be read.
std::string ReadSmallFile(const std::string& path) {
  std::string text;
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return text;
  char chunk[4096];
  size_t got;
  while (text.size() < (size_t{1} << 20) && (got = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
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

// The processors of this process's affinity mask; 0 when it cannot be read. A machine with
// more processors than a cpu_set_t holds makes sched_getaffinity fail with EINVAL: the set then
// grows until it fits.
uint64_t AffinityProcessors() {
#ifdef CPU_ALLOC
  for (int processors = 1024; processors <= (1 << 20); processors *= 2) {
    cpu_set_t* set = CPU_ALLOC(processors);
    if (set == nullptr) return 0;
    size_t size = CPU_ALLOC_SIZE(processors);
    CPU_ZERO_S(size, set);
    int got = sched_getaffinity(0, size, set);
    uint64_t count = got == 0 ? static_cast<uint64_t>(CPU_COUNT_S(size, set)) : 0;
    CPU_FREE(set);
    if (got == 0) return count;
  }
#endif
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<uint64_t>(online) : 0;
}

}  // namespace

uint64_t ParseCpuMax(const char* text) {
  const char* p = text;
  uint64_t quota = 0, period = 0;
  if (!ReadDecimal(p, uint64_t{1} << 40, &quota) || *p++ != ' ') return 0;
  if (!ReadDecimal(p, uint64_t{1} << 40, &period) || period == 0 || quota == 0) return 0;
  return (quota + period - 1) / period;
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

std::string CgroupFolder(const std::string& selfCgroup, const std::string& cgroupRoot) {
  // The v2 line is "0::/path"; v1 lines have a hierarchy number and controllers instead.
  size_t at = 0;
  while (at < selfCgroup.size() && selfCgroup.compare(at, 3, "0::") != 0) {
    size_t end = selfCgroup.find('\n', at);
    if (end == std::string::npos) return std::string();
    at = end + 1;
  }
  if (at >= selfCgroup.size()) return std::string();
  size_t end = selfCgroup.find('\n', at);
  std::string path = selfCgroup.substr(at + 3, end == std::string::npos ? end : end - at - 3);
  if (path.empty() || path[0] != '/') return std::string();
  // A path with ".." components would walk out of the cgroup tree.
  if (path.find("/..") != std::string::npos) return std::string();
  return cgroupRoot + (path == "/" ? std::string() : path);
}

uint64_t CgroupLimit(const std::string& folder, const std::string& cgroupRoot, const char* file,
                     uint64_t (*parse)(const char*)) {
  if (folder.size() < cgroupRoot.size() || folder.compare(0, cgroupRoot.size(), cgroupRoot) != 0) {
    return 0;
  }
  std::string dir = folder;
  uint64_t least = 0;
  for (;;) {
    uint64_t limit = parse(ReadSmallFile(dir + "/" + file).c_str());
    if (limit != 0 && (least == 0 || limit < least)) least = limit;
    if (dir.size() <= cgroupRoot.size()) break;
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash < cgroupRoot.size()) break;
    dir.resize(slash);
  }
  return least;
}

extern "C" {

QUEN_API uint32_t quen_threads_default(void) {
  try {
    uint64_t count = AffinityProcessors();
    std::string folder = CgroupFolder(ReadSmallFile("/proc/self/cgroup"), kCgroupRoot);
    uint64_t quota = folder.empty() ? 0 : CgroupLimit(folder, kCgroupRoot, "cpu.max", ParseCpuMax);
    if (quota != 0 && (count == 0 || quota < count)) count = quota;
    return static_cast<uint32_t>(count < QUEN_MAX_THREADS ? count : QUEN_MAX_THREADS);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

QUEN_API uint64_t quen_memory_available(void) {
  try {
    uint64_t available = ParseMemAvailable(ReadSmallFile("/proc/meminfo").c_str());
    std::string folder = CgroupFolder(ReadSmallFile("/proc/self/cgroup"), kCgroupRoot);
    uint64_t limit =
        folder.empty() ? 0 : CgroupLimit(folder, kCgroupRoot, "memory.max", ParseMemoryMax);
    if (limit != 0 && (available == 0 || limit < available)) available = limit;
    return available;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

}  // extern "C"
