// SPDX-License-Identifier: MIT
// The readers behind quen_threads_default() and quen_memory_available(): parsers of the texts of
// /proc and of cgroup (v2) files, and the cgroup walk over a root given by the caller, so that
// tests can run them on texts and folders of their own. Relies on nothing but the C library.
#pragma once
#include <cstdint>
#include <string>

// The processors a cgroup v2 cpu.max text ("quota period" or "max period") allows, rounded up;
// 0 when it sets no limit or cannot be read.
uint64_t ParseCpuMax(const char* text);
// Bytes from /proc/meminfo's MemAvailable line; 0 when it is missing.
uint64_t ParseMemAvailable(const char* meminfo);
// Bytes of a memory.max text; 0 for "max" or when it cannot be read.
uint64_t ParseMemoryMax(const char* text);

// The folder, under cgroupRoot, of the v2 cgroup that a /proc/self/cgroup text names; empty when
// the text names no v2 cgroup.
std::string CgroupFolder(const std::string& selfCgroup, const std::string& cgroupRoot);
// The smallest non-zero limit that parse reads from file in folder or any folder above it up to
// cgroupRoot (the limits of every level apply); 0 when none sets one.
uint64_t CgroupLimit(const std::string& folder, const std::string& cgroupRoot, const char* file,
                     uint64_t (*parse)(const char*));
