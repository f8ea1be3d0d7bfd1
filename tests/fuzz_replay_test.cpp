// Inputs kept under fuzz/ (the fuzzer's seeds and every input that once crashed or hung the
// unpacker) unpack in-process to one of the documented statuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/quen_run.h"

namespace fs = std::filesystem;

TEST(FuzzReplay, SeedsAndRegressionsEndWithADocumentedStatus) {
  ScratchDir dir;
  int inputs = 0;
  for (const char* sub : {"seeds", "regressions"}) {
    for (const auto& e : fs::directory_iterator(fs::path(QUEN_SOURCE_DIR) / "fuzz" / sub)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      int code = UnpackInProcess(bytes, dir.path());
      EXPECT_TRUE(code == 0 || code == 1 || code == -2 || code == -3) << e.path() << ": " << code;
      if (std::string(sub) == "seeds") {
        EXPECT_EQ(code, 0) << e.path();
      }
      for (const auto& out : fs::directory_iterator(dir.path())) fs::remove_all(out.path());
      ++inputs;
    }
  }
  EXPECT_GE(inputs, 6);
}
