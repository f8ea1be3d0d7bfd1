// SPDX-License-Identifier: MIT
// Whole files packed by quen unpack to identical bytes: block sizes from 1 KiB to the default,
// files at the sizes where block boundaries sit, multi-file archives with missing names, data
// every clone has (the program itself, the repository's sources) and generated texts, records
// and binary tables.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/generate.h"
#include "support/quen_run.h"

namespace {

std::string ReadPath(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Bytes of a few kinds, so that blocks are neither all trivial nor all random.
std::string Generated(size_t n, int kind, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    switch (kind) {
      case 0: s[i] = static_cast<char>(rng()); break;                    // random
      case 1: s[i] = "the cat sat on the mat\n"[rng() % 23]; break;      // small alphabet
      case 2: s[i] = static_cast<char>(i % 7 == 3 ? 0xFF : i / 997); break;  // runs and steps
      default: s[i] = static_cast<char>(0); break;                       // zeros
    }
  }
  return s;
}

// Packs files into one archive with the option, unpacks it in a fresh directory and checks every
// file comes back byte for byte.
void RoundTrip(const std::string& option,
               const std::vector<std::pair<std::string, std::string>>& files,
               const std::string& label) {
  ScratchDir packDir;
  std::vector<std::string> args = {"e"};
  if (!option.empty()) args.push_back(option);
  args.push_back("a.q");
  for (const auto& f : files) {
    packDir.Write(f.first, f.second);
    args.push_back(f.first);
  }
  QuenResult packed = RunQuenIn(packDir, args);
  ASSERT_EQ(packed.status, 0) << label << packed.output;
  ScratchDir dir;
  dir.Write("a.q", packDir.Read("a.q"));
  QuenResult unpacked = RunQuenIn(dir, {"d", "a.q"});
  ASSERT_EQ(unpacked.status, 0) << label << unpacked.output;
  for (const auto& f : files) {
    EXPECT_EQ(SameBytes(dir.Read("_" + f.first), f.second), "") << label << ": " << f.first;
  }
}

}  // namespace

TEST(RoundTrip, FilesAtBlockBoundariesForEveryBlockSize) {
  struct Size {
    const char* option;
    size_t block;
  } sizes[] = {{"-b1k", 1024}, {"-b4k", 4096}, {"-b64k", 65536}};
  for (const Size& s : sizes) {
    std::vector<std::pair<std::string, std::string>> files;
    int kind = 0;
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, s.block - 1, s.block, s.block + 1,
                     3 * s.block, 3 * s.block + 17}) {
      files.push_back({"f" + std::to_string(n) + "_" + std::to_string(kind),
                       Generated(n, kind, static_cast<uint32_t>(n))});
      kind = (kind + 1) % 4;
    }
    RoundTrip(s.option, files, s.option);
  }
}

TEST(RoundTrip, LargeBlocksAroundTheirBoundary) {
  RoundTrip("-b1m", {{"exact", Generated(1 << 20, 1, 3)}, {"over", Generated((1 << 20) + 1, 2, 4)}},
            "-b1m");
  RoundTrip("", {{"over", Generated((4 << 20) + 1, 1, 5)}, {"one", "x"}}, "default");
}

TEST(RoundTrip, TheProgramItsSourcesAndGeneratedData) {
  std::string source;
  for (const char* f : {"/src/transform/morvel3.cpp", "/src/coder/models.cpp",
                        "/src/cli/driver.cpp", "/src/transform/deepsort.cpp"}) {
    source += ReadPath(std::string(QUEN_SOURCE_DIR) + f);
  }
  std::vector<std::pair<std::string, std::string>> files = {
      {"text", gen::Text(150000, 21)},
      {"records", gen::Records(80000, 22)},
      {"binary", gen::BinaryTable(120000, 23)},
      {"quen.bin", ReadPath(QUEN_PROGRAM_FILE)},
      {"source.cpp", source},
  };
  for (const auto& f : files) ASSERT_GT(f.second.size(), 1000u) << f.first;
  RoundTrip("-b64k", files, "-b64k");
  RoundTrip("", files, "default");
}

TEST(RoundTrip, MissingNamesBetweenStoredFiles) {
  ScratchDir packDir;
  packDir.Write("a", Generated(5000, 1, 1));
  packDir.Write("b", Generated(700, 2, 2));
  QuenResult packed = RunQuenIn(packDir, {"e", "-b1k", "a.q", "nope1", "a", "nope2", "b", "nope3"});
  ASSERT_EQ(packed.status, 1);
  ScratchDir dir;
  dir.Write("a.q", packDir.Read("a.q"));
  QuenResult unpacked = RunQuenIn(dir, {"d", "a.q"});
  EXPECT_EQ(unpacked.status, 0) << unpacked.output;
  EXPECT_EQ(dir.Read("_a"), packDir.Read("a"));
  EXPECT_EQ(dir.Read("_b"), packDir.Read("b"));
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"_a", "_b", "a.q"}));
}
