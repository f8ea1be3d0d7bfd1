// SPDX-License-Identifier: MIT
// Signals that end a run in the middle of a file: the run's temporary file goes, the old file
// or archive under the final name stays as it was, files finished before stay, and the process
// ends by the same signal. Each run is stopped at a known point: its archive or input is a FIFO
// the test feeds, so it waits inside a file until the test sends the signal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/letters.h"
#include "support/quen_child.h"
#include "support/quen_run.h"

namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The test's end of a FIFO the child reads; opening waits for the child to open its end, or
// fails the test when the child ends first.
class FifoWriter {
 public:
  FifoWriter(const std::string& path, QuenChild* child) {
    while ((fd_ = open(path.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO &&
           child->Running()) {
      usleep(1000);
    }
    EXPECT_GE(fd_, 0) << path << " was never opened: " << child->output();
    if (fd_ >= 0) fcntl(fd_, F_SETFL, 0);  // blocking writes from here on
  }
  ~FifoWriter() { Close(); }
  void Write(const std::string& bytes) {
    // The child may already be gone (SIGPIPE is ignored by the test): the rest is not needed.
    if (fd_ >= 0 && write(fd_, bytes.data(), bytes.size()) < 0) Close();
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Ends the stopped child with sig: SIGPIPE comes from the child's next write to its closed
// output, which feeding it more input brings about; the others are sent.
void EndWith(int sig, QuenChild* child, FifoWriter* feed, const std::string& more) {
  if (sig == SIGPIPE) {
    child->CloseOutput();
    feed->Write(more);
  } else {
    child->Signal(sig);
  }
}

class FrontSignals : public ::testing::Test {
 protected:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { signal(SIGPIPE, SIG_DFL); }
};

TEST_F(FrontSignals, UnpackingEndsWithoutAPartialFileAndKeepsTheOldOne) {
  for (int sig : kSignals) {
    ScratchDir dir;
    dir.Write("done", "finished first");
    dir.Write("big", Letters(7, 200000, 5));
    ASSERT_EQ(RunQuenIn(dir, {"e", "-b1k", "src.q", "done", "big"}).status, 0);
    std::string archive = dir.Read("src.q");
    dir.Write("_big", "old");
    ASSERT_EQ(mkfifo(dir.Join("in.q").c_str(), 0600), 0);
    QuenChild child(dir, {"d", "in.q"});
    FifoWriter feed(dir.Join("in.q"), &child);
    size_t half = archive.size() / 2;
    feed.Write(archive.substr(0, half));
    ASSERT_TRUE(child.ReadUntil(">_big: ")) << sig;
    EndWith(sig, &child, &feed, archive.substr(half, archive.size() - half - 8));
    feed.Close();
    EXPECT_EQ(child.Wait(), 128 + sig) << sig;
    EXPECT_EQ(dir.Read("_big"), "old") << sig;
    EXPECT_EQ(dir.Read("_done"), "finished first") << sig;
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"_big", "_done", "big", "done", "in.q", "src.q"}))
        << sig;
  }
}

TEST_F(FrontSignals, PackingEndsWithoutAPartialArchiveAndKeepsTheOldOne) {
  for (int sig : kSignals) {
    ScratchDir dir;
    dir.Write("done", "finished first");
    ASSERT_EQ(RunQuenIn(dir, {"e", "a.q", "done"}).status, 0);
    std::string old = dir.Read("a.q");
    ASSERT_EQ(mkfifo(dir.Join("fifo").c_str(), 0600), 0);
    QuenChild child(dir, {"e", "-b1k", "a.q", "done", "fifo"});
    FifoWriter feed(dir.Join("fifo"), &child);
    feed.Write(Letters(8, 1500, 5));
    ASSERT_TRUE(child.ReadUntil(">fifo: ")) << sig;
    EndWith(sig, &child, &feed, Letters(9, 5000, 5));
    feed.Close();
    EXPECT_EQ(child.Wait(), 128 + sig) << sig;
    EXPECT_EQ(dir.Read("a.q"), old) << sig;
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.q", "done", "fifo"})) << sig;
  }
}

// Where no temporary file can be made beside the archive (a directory the unprivileged run may
// not write), the new archive goes to TMPDIR and the old one is written only once the new one is
// whole, so a signal while an input is read leaves the old archive as it was.
TEST_F(FrontSignals, PackingWhereNoTemporaryFileCanBeMadeBesideTheArchiveKeepsTheOldOne) {
  for (int sig : kSignals) {
    ScratchDir dir;
    dir.Write("done", Letters(14, 14000, 5));
    ASSERT_EQ(RunQuenIn(dir, {"e", "a.q", "done"}).status, 0);
    std::string old = dir.Read("a.q");
    ASSERT_EQ(mkfifo(dir.Join("fifo").c_str(), 0666), 0);
    chmod(dir.Join("fifo").c_str(), 0666);
    chmod(dir.Join("a.q").c_str(), 0666);
    // TMPDIR relative to the run's directory: the suite's own may lie where user 65534 cannot
    // reach it.
    ASSERT_EQ(mkdir(dir.Join("tmp").c_str(), 0777), 0);
    chmod(dir.Join("tmp").c_str(), 0777);
    chmod(dir.path().c_str(), 0555);
    ChildOptions options;
    options.unprivileged = true;
    options.env = {"TMPDIR=tmp"};
    QuenChild child(dir, {"e", "-b1k", "a.q", "done", "fifo"}, options);
    FifoWriter feed(dir.Join("fifo"), &child);
    feed.Write(Letters(8, 1500, 5));
    ASSERT_TRUE(child.ReadUntil(">fifo: ")) << sig;
    EndWith(sig, &child, &feed, Letters(9, 5000, 5));
    feed.Close();
    EXPECT_EQ(child.Wait(), 128 + sig) << sig;
    chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(dir.Read("a.q"), old) << sig;
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.q", "done", "fifo", "tmp"})) << sig;
  }
}

TEST_F(FrontSignals, AFileTooLargeForTheLimitIsAWriteErrorWithTheOldFilesKept) {
  ScratchDir dir;
  dir.Write("big", Letters(10, 300000, 5));
  dir.Write("small", "small");
  ASSERT_EQ(RunQuenIn(dir, {"e", "-b1k", "a.q", "big", "small"}).status, 0);
  std::string archive = dir.Read("a.q");
  dir.Write("_big", "old");
  // SIGXFSZ has its default action when quen starts: quen ignores it and sees EFBIG, on the
  // main thread alone as with workers writing.
  for (const char* threads : {"1", "8"}) {
    ChildOptions limited;
    limited.fileSizeLimit = 60000;
    limited.env = {std::string("QUEN_THREADS=") + threads};
    QuenChild unpack(dir, {"d", "a.q"}, limited);
    EXPECT_EQ(unpack.Wait(), 1) << threads;
    EXPECT_NE(unpack.output().find("\nWrite error on '_big', file removed\n>_small: "),
              std::string::npos) << unpack.output();
    QuenChild pack(dir, {"e", "-b1k", "a.q", "big"}, limited);
    EXPECT_EQ(pack.Wait(), 254) << threads;
    EXPECT_NE(pack.output().find("\nCan't write output, incomplete archive removed"),
              std::string::npos) << pack.output();
    EXPECT_EQ(dir.Read("_big"), "old") << threads;
    EXPECT_EQ(dir.Read("_small"), "small") << threads;
    EXPECT_EQ(dir.Read("a.q"), archive) << threads;
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"_big", "_small", "a.q", "big", "small"}));
  }
}

TEST_F(FrontSignals, AHangupIgnoredAtTheStartStaysIgnored) {
  ScratchDir dir;
  dir.Write("big", Letters(11, 100000, 5));
  ASSERT_EQ(RunQuenIn(dir, {"e", "-b1k", "src.q", "big"}).status, 0);
  std::string archive = dir.Read("src.q");
  ASSERT_EQ(mkfifo(dir.Join("in.q").c_str(), 0600), 0);
  ChildOptions nohup;
  nohup.ignoredSignals = {SIGHUP};
  QuenChild child(dir, {"d", "in.q"}, nohup);
  FifoWriter feed(dir.Join("in.q"), &child);
  feed.Write(archive.substr(0, archive.size() / 2));
  ASSERT_TRUE(child.ReadUntil(">_big: "));
  child.Signal(SIGHUP);
  feed.Write(archive.substr(archive.size() / 2));
  feed.Close();
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(dir.Read("_big"), dir.Read("big"));
}

}  // namespace
