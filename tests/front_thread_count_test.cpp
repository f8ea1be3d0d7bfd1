// SPDX-License-Identifier: MIT
// What QUEN_THREADS counts: the threads that sort blocks when packing and walk them back when
// unpacking. 1 is the main thread alone; N >= 2 is N worker threads beside the main thread, in
// both directions. Seen from outside: the program's input is a FIFO the test feeds only in
// part, and while the program waits for the rest the test counts its threads in /proc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/generate.h"
#include "support/quen_child.h"
#include "support/quen_run.h"

namespace {

// Writes bytes into the FIFO at path (the open waits for the program to open it for reading);
// the descriptor stays open, so that the program waits for more.
int FeedFifo(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t got = write(fd, bytes.data() + done, bytes.size() - done);
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return fd;
}

// ThreadSanitizer starts a thread of its own in a program that starts any: the counts below are
// the program's own.
#if defined(__SANITIZE_THREAD__)
#define QUEN_SKIP_UNDER_TSAN() GTEST_SKIP() << "ThreadSanitizer adds a thread"
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUEN_SKIP_UNDER_TSAN() GTEST_SKIP() << "ThreadSanitizer adds a thread"
#endif
#endif
#ifndef QUEN_SKIP_UNDER_TSAN
#define QUEN_SKIP_UNDER_TSAN() (void)0
#endif

ChildOptions WithThreads(const char* value) {
  ChildOptions options;
  options.env = {std::string("QUEN_THREADS=") + value};
  return options;
}

struct Case {
  const char* threads;
  int expected;  // threads of the process: the main one and the workers
} const kCases[] = {{"1", 1}, {"2", 3}, {"3", 4}};

const std::string kText = gen::Text(64 * 1024, 7);

TEST(FrontThreadCount, PackingRunsTheCountOfWorkersBesideTheMainThread) {
  QUEN_SKIP_UNDER_TSAN();
  for (const Case& c : kCases) {
    ScratchDir dir;
    ASSERT_EQ(mkfifo(dir.Join("in").c_str(), 0600), 0);
    QuenChild child(dir, {"e", "-b4k", "a.q", "in"}, WithThreads(c.threads));
    // The workers start before the first file is opened; half a block leaves the program
    // waiting in its read.
    int fd = FeedFifo(dir.Join("in"), kText.substr(0, 2048));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ThreadsOf(child.pid()), c.expected) << "QUEN_THREADS=" << c.threads;
    close(fd);
    EXPECT_EQ(child.Wait(), 0);
  }
}

TEST(FrontThreadCount, UnpackingRunsTheSameCount) {
  QUEN_SKIP_UNDER_TSAN();
  ScratchDir made;
  made.Write("text", kText);
  RunOptions one;
  one.env = {"QUEN_THREADS=1"};
  ASSERT_EQ(RunQuenIn(made, {"e", "-b32k", "a.q", "text"}, one).status, 0);
  const std::string archive = made.Read("a.q");
  for (const Case& c : kCases) {
    ScratchDir dir;
    ASSERT_EQ(mkfifo(dir.Join("a.q").c_str(), 0600), 0);
    QuenChild child(dir, {"d", "a.q"}, WithThreads(c.threads));
    int fd = FeedFifo(dir.Join("a.q"), archive.substr(0, archive.size() / 2));
    ASSERT_GE(fd, 0);
    // A block's mark comes once it is decoded; the walkers started as the first block above
    // the size walked on the caller's thread (16 KiB) was handed over.
    ASSERT_TRUE(child.ReadUntil("H")) << child.output();
    EXPECT_EQ(ThreadsOf(child.pid()), c.expected) << "QUEN_THREADS=" << c.threads;
    ASSERT_EQ(write(fd, archive.data() + archive.size() / 2, archive.size() - archive.size() / 2),
              static_cast<ssize_t>(archive.size() - archive.size() / 2));
    close(fd);
    EXPECT_EQ(child.Wait(), 0) << child.output();
    EXPECT_EQ(dir.Read("_text"), kText);
  }
}

}  // namespace
