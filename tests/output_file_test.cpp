// SPDX-License-Identifier: MIT
// The safe writer called directly on new files: a file gets its name only when its commit
// succeeds (never while it is written, never after a failed write or a discard), and a file
// that appears under the name while the output is open is replaced whole. Relies on
// src/support/output_file.h and the suite's scratch directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "support/output_file.h"
#include "support/quen_run.h"

namespace {

// The file size limit of this process lowered while it lives, with SIGXFSZ ignored, so that a
// longer write fails with EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lower = saved_;
    lower.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  struct rlimit saved_;
  void (*oldHandler_)(int);
};

enum class Ending { kCommit, kAppearedMeanwhile, kWriteFails, kDiscard };

TEST(OutputFile, ANewFileIsNamedOnlyWhenItsCommitSucceeds) {
  struct Case {
    Ending ending;
    bool committed;                       // what CommitOutput returns
    std::vector<std::string> listing;     // the directory afterwards
  };
  const Case cases[] = {
      {Ending::kCommit, true, {"new"}},
      {Ending::kAppearedMeanwhile, true, {"new"}},
      {Ending::kWriteFails, false, {}},
      {Ending::kDiscard, false, {}},
  };
  const std::string contents(3000, 'q');
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.ending));
    ScratchDir dir;
    int dirFd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    OutputFile out;
    ASSERT_TRUE(OpenOutputAt(dirFd, "new", false, &out));
    ASSERT_FALSE(out.replaces);
    {
      FileSizeLimit limit(c.ending == Ending::kWriteFails ? 1000 : RLIM_INFINITY);
      std::fwrite(contents.data(), 1, contents.size(), out.stream);
      std::fflush(out.stream);
      // Nothing stands under the final name, nor under any other, while the file is written.
      EXPECT_TRUE(dir.List().empty());
      if (c.ending == Ending::kAppearedMeanwhile) dir.Write("new", "made by someone else");
      bool committed = false;
      if (c.ending == Ending::kDiscard) {
        DiscardOutput(&out);
      } else {
        committed = CommitOutput(&out);
      }
      EXPECT_EQ(committed, c.committed);
    }
    EXPECT_EQ(dir.List(), c.listing);
    if (c.committed) {
      EXPECT_EQ(dir.Read("new"), contents);
    }
  }
}

}  // namespace
