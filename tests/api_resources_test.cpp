// SPDX-License-Identifier: MIT
// quen_threads_default() and quen_memory_available(): the parsers of the system texts they read,
// the cgroup walk over a tree of folders the test makes itself, and the exports against this
// process's own affinity mask. Relies on lib/resources.h and Linux's sched_setaffinity.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "lib/resources.h"
#include "quen.h"
#include "support/quen_run.h"

namespace {

TEST(SystemTexts, AreParsedStrictly) {
  struct {
    const char* text;
    uint64_t count;
  } quotas[] = {{"max 100000\n", 0}, {"200000 100000\n", 2}, {"150000 100000", 2},
                {"50000 100000\n", 1}, {"0 100000", 0}, {"100000 0", 0}, {"", 0},
                {"99999999999999999999 100000", 0}};
  for (const auto& k : quotas) EXPECT_EQ(ParseCpuMax(k.text), k.count) << k.text;
  EXPECT_EQ(ParseMemAvailable("MemTotal: 100 kB\nMemFree: 7 kB\nMemAvailable:   2048 kB\n"),
            uint64_t{2048} * 1024);
  EXPECT_EQ(ParseMemAvailable("MemTotal: 100 kB\nXMemAvailable: 5 kB\n"), 0u);
  EXPECT_EQ(ParseMemoryMax("max\n"), 0u);
  EXPECT_EQ(ParseMemoryMax("1073741824\n"), uint64_t{1} << 30);
  EXPECT_EQ(ParseMemoryMax("12x\n"), 0u);
}

TEST(SystemTexts, CgroupFolderIsTheV2Line) {
  const std::string root = "/r";
  struct {
    const char* self;
    const char* folder;
  } cases[] = {
      {"0::/user.slice/app\n", "/r/user.slice/app"},
      {"12:cpu,cpuacct:/old\n0::/a/b\n", "/r/a/b"},  // a v1 line first
      {"0::/\n", "/r"},
      {"12:memory:/only-v1\n", ""},
      {"0::relative\n", ""},
      {"0::/a/../../etc\n", ""},                      // never outside the tree
      {"10::/x\n", ""},                               // "0::" inside another line's number
      {"", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(CgroupFolder(k.self, root), k.folder) << k.self;
}

// The tree lives in a scratch directory of the test's own (under TMPDIR), removed after it.
class CgroupTree : public ::testing::Test {
 protected:
  void Write(const std::string& relative, const char* text) {
    const std::filesystem::path path = root_ + relative;
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    ASSERT_FALSE(error) << path;
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
  }
  ScratchDir dir_;
  const std::string root_ = dir_.path();
};

// Every level's limit applies: the least wins wherever it sits, "max" levels and missing files
// set none, and nothing above the root is read.
TEST_F(CgroupTree, LeastLimitOfEveryLevelUpToTheRoot) {
  Write("/cpu.max", "max 100000\n");
  Write("/a/cpu.max", "300000 100000\n");
  Write("/a/b/cpu.max", "max 100000\n");
  Write("/a/b/c/cpu.max", "500000 100000\n");
  Write("/a/memory.max", "max\n");
  Write("/a/b/memory.max", "4096\n");
  Write("/a/b/c/memory.max", "8192\n");
  EXPECT_EQ(CgroupLimit(root_ + "/a/b/c", root_, "cpu.max", ParseCpuMax), 3u);
  EXPECT_EQ(CgroupLimit(root_ + "/a/b/c", root_, "memory.max", ParseMemoryMax), 4096u);
  EXPECT_EQ(CgroupLimit(root_ + "/a", root_, "memory.max", ParseMemoryMax), 0u);
  EXPECT_EQ(CgroupLimit(root_, root_, "cpu.max", ParseCpuMax), 0u);
  Write("/cpu.max", "100000 100000\n");
  EXPECT_EQ(CgroupLimit(root_ + "/a/b/c", root_, "cpu.max", ParseCpuMax), 1u);
  // A folder outside the root is not walked at all.
  EXPECT_EQ(CgroupLimit("/elsewhere/a", root_, "cpu.max", ParseCpuMax), 0u);
}

// The default follows this thread's affinity mask (sched_getaffinity(0) is the calling
// thread's): one processor allowed gives at most 1, and the whole mask back gives its count
// or fewer (a cgroup quota may cut it).
TEST(SystemExports, ThreadsDefaultFollowsTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const uint32_t allowed = static_cast<uint32_t>(CPU_COUNT(&all));
  const uint32_t whole = quen_threads_default();
  EXPECT_GE(whole, 1u);
  EXPECT_LE(whole, allowed);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const uint32_t narrowed = quen_threads_default();
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(narrowed, 1u);
  EXPECT_EQ(quen_threads_default(), whole);
}

TEST(SystemExports, MemoryAvailableIsWithinThePhysicalMemory) {
  const uint64_t available = quen_memory_available();
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  ASSERT_GT(pages, 0);
  EXPECT_GT(available, 0u);
  EXPECT_LE(available, static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize));
}

}  // namespace
