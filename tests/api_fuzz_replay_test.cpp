// SPDX-License-Identifier: MIT
// The public API's fuzz targets (fuzz/api) replay their seeds and every input they once found:
// each keeps the API's promises on all of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "targets.h"

namespace fs = std::filesystem;

namespace {

struct Target {
  const char* name;
  bool (*run)(const uint8_t*, size_t);
};

TEST(ApiFuzzReplay, SeedsAndRegressionsKeepThePromises) {
  const Target targets[] = {{"archive_reader", FuzzArchiveReader},
                            {"stream_decoder", FuzzStreamDecoder},
                            {"round_trip", FuzzRoundTrip},
                            {"threaded_streaming", FuzzThreadedStreaming},
                            {"pull_threads", FuzzPullThreads}};
  for (const Target& t : targets) {
    int inputs = 0;
    for (const char* kind : {"seeds", "regressions"}) {
      const fs::path dir = fs::path(QUEN_SOURCE_DIR) / "fuzz" / "api" / kind / t.name;
      if (!fs::exists(dir)) continue;
      for (const auto& e : fs::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_TRUE(t.run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) << e.path();
        ++inputs;
      }
    }
    EXPECT_GE(inputs, 3) << t.name;
  }
}

}  // namespace
