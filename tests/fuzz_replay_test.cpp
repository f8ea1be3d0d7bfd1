// SPDX-License-Identifier: MIT
// Inputs kept under fuzz/ (the fuzzer's seeds and every input that once crashed or hung the
// unpacker) unpack in-process to one of the documented statuses, with each queue form of the
// distance decoder. An input is the fuzz target's: one byte choosing the queue form, then the
// archive; here both forms run every input.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "coder/distance.h"
#include "support/quen_run.h"

namespace fs = std::filesystem;

TEST(FuzzReplay, SeedsAndRegressionsEndWithADocumentedStatus) {
  const bool hasWideQueue = DcWideQueueAvailable();
  ScratchDir dir;
  int inputs = 0;
  for (const char* sub : {"seeds", "regressions"}) {
    for (const auto& e : fs::directory_iterator(fs::path(QUEN_SOURCE_DIR) / "fuzz" / sub)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      ASSERT_FALSE(bytes.empty()) << e.path();
      for (bool wide : {false, true}) {
        if (wide && !hasWideQueue) continue;
        int code = UnpackInProcess(bytes.substr(1), dir.path(), wide);
        EXPECT_TRUE(code == 0 || code == 1 || code == -2 || code == -3)
            << e.path() << " wide " << wide << ": " << code;
        if (std::string(sub) == "seeds") {
          EXPECT_EQ(code, 0) << e.path() << " wide " << wide;
        }
        for (const auto& out : fs::directory_iterator(dir.path())) fs::remove_all(out.path());
      }
      ++inputs;
    }
  }
  EXPECT_GE(inputs, 6);
}
