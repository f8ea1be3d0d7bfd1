// SPDX-License-Identifier: MIT
// Archives kept in the repository unpack to the same files for ever, and packing their inputs
// again gives the same archives byte for byte. The gen-* archives were made by quen from
// generated inputs (support/golden_inputs.h); the older ones are checked by the SHA-256 of what
// they unpack to.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/generate.h"
#include "support/golden_inputs.h"
#include "support/quen_run.h"
#include "support/sha256.h"

namespace {

std::string Golden(const std::string& name) {
  std::ifstream in(std::string(QUEN_SOURCE_DIR) + "/tests/golden/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "no golden archive " << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Unpacks a golden archive in a fresh directory; returns UnpackArchive's result.
int Unpack(const ScratchDir& dir, const std::string& name) {
  return UnpackInProcess(Golden(name), dir.path());
}

}  // namespace

TEST(Golden, WorkedExampleStreamsUnpack) {
  ScratchDir dir;
  EXPECT_EQ(Unpack(dir, "banana.qn"), 0);
  EXPECT_EQ(dir.Read("_banana.txt"), "banana");
  EXPECT_EQ(Unpack(dir, "x78.qn"), 0);
  EXPECT_EQ(dir.Read("_x"), "x");
}

TEST(Golden, MissingEntriesAreSkippedAndStreamsFollowEachOther) {
  ScratchDir dir;
  EXPECT_EQ(Unpack(dir, "mixed.qn"), 0);
  EXPECT_EQ(dir.Read("_b"), "banana");
  EXPECT_EQ(dir.Read("_c"), "x");
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"_b", "_c"}));
}

// Texts, a binary table, runs of zeros in front of recurring bytes and a long repeat, in 1 KiB
// and default blocks.
TEST(Golden, OlderArchivesUnpackToTheirDigests) {
  struct File {
    const char* archive;
    const char* name;
    const char* sha256;
  } files[] = {
      {"multi.qn", "_text.txt", "127ca6df0e2834d20a0e6671477fd42b58a771b83259c87ddce7fd9e2f8223d9"},
      {"multi.qn", "_noise.bin", "ece02b0235b6e0ef6bfe31f6c66b2981ed432413c6c4d13dc5a752fad7fd4e7d"},
      {"multi.qn", "_empty", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"multi.qn", "_exact", "15da517d689cbb2ca85aa86a9ae8573e24143bcfe21c03e78d11756667a7740c"},
      {"deep.qn", "_gtb", "e41b154395b8f3fd08dc16d1f453e3b1c112242031930962d62f0207e040ae01"},
      {"deep.qn", "_zeros", "acc86049c6e816ff31c81feb9fa24663b9172f053df0057abfd302e84d9e133d"},
      {"deep.qn", "_repeat", "133f6775fa8629270ef85a9002d81094547462551e2f6abc63eaf12c2cc09a7a"},
  };
  for (const char* archive : {"multi.qn", "deep.qn"}) {
    ScratchDir dir;
    EXPECT_EQ(Unpack(dir, archive), 0) << archive;
    size_t count = 0;
    for (const File& f : files) {
      if (std::string(f.archive) != archive) continue;
      EXPECT_EQ(Sha256Hex(dir.Read(f.name)), f.sha256) << archive << ": " << f.name;
      ++count;
    }
    EXPECT_EQ(dir.List().size(), count) << archive;
  }
}

TEST(Golden, GeneratedArchivesUnpackToTheirInputs) {
  for (const GoldenArchive& a : GeneratedGoldenArchives()) {
    ScratchDir dir;
    EXPECT_EQ(Unpack(dir, a.name), 0) << a.name;
    for (const auto& f : a.files) {
      EXPECT_EQ(SameBytes(dir.Read("_" + f.first), f.second), "") << a.name << ": " << f.first;
    }
    EXPECT_EQ(dir.List().size(), a.files.size()) << a.name;
  }
}

// On one thread and on eight (blocks sorted and modelled on workers, coded in block order).
TEST(Golden, PackingTheGeneratedInputsGivesTheSameArchivesByteForByte) {
  for (const char* threads : {"QUEN_THREADS=1", "QUEN_THREADS=8"}) {
    RunOptions options;
    options.env = {threads};
    for (const GoldenArchive& a : GeneratedGoldenArchives()) {
      ScratchDir dir;
      for (const auto& f : a.files) dir.Write(f.first, f.second);
      QuenResult packed = RunQuenIn(dir, a.args, options);
      EXPECT_EQ(packed.status, a.status) << threads << ": " << a.name << packed.output;
      EXPECT_EQ(SameBytes(dir.Read(a.name), Golden(a.name)), "") << threads << ": " << a.name;
    }
  }
}
