// SPDX-License-Identifier: MIT
// Packing and unpacking through the real quen program with the real coder: the front end's
// paths around whole stored files (skipped and refused entries, overwriting, write errors,
// damaged and cut archives) and the bytes that come back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/quen_run.h"

namespace {

const std::string kTotal = "\nTotal time: Nms\n";

// Deterministic bytes with some structure, so blocks are neither trivial nor random.
std::string SampleBytes(size_t n, uint32_t seed) {
  std::string s;
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s.push_back(static_cast<char>("abcab\n  the quen "[(x >> 16) % 17]));
  }
  return s;
}

// Packs files (name, contents) into dir/a.q with 1 KiB blocks; returns the archive bytes.
std::string PackInto(const ScratchDir& dir, const std::vector<std::pair<std::string, std::string>>& files,
                     const std::vector<std::string>& names) {
  for (const auto& f : files) {
    std::filesystem::create_directories(std::filesystem::path(dir.Join(f.first)).parent_path());
    dir.Write(f.first, f.second);
  }
  std::vector<std::string> args = {"e", "-b1k", "a.q"};
  args.insert(args.end(), names.begin(), names.end());
  QuenResult r = RunQuenIn(dir, args);
  EXPECT_EQ(r.status, 0) << r.output;
  return dir.Read("a.q");
}

TEST(FrontRoundTrip, UncreatableOutputIsSkippedAndLaterEntriesUnpack) {
  ScratchDir packDir;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty", ""},
      {"dir/a.txt", SampleBytes(3000, 1)},
      {"one", "x"},
      {"exact", SampleBytes(2048, 2)},   // two full blocks, then the block of length 0
      {"over", SampleBytes(1025, 3)},
  };
  std::string archive =
      PackInto(packDir, files, {"empty", "dir/a.txt", "one", "exact", "over"});

  ScratchDir dir;
  dir.Write("a.q", archive);
  dir.Write("_one", "an older, longer file that is replaced");
  QuenResult r = RunQuenIn(dir, {"d", "a.q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(WithoutMarks(MaskTimes(AfterBanner(r.output))),
            "\n>_empty: \tNms\nCan't create '_dir/a.txt', entry skipped\n>_one: \tNms"
            "\n>_exact: \tNms\n>_over: \tNms" + kTotal);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"_empty", "_exact", "_one", "_over", "a.q"}));
  for (const auto& f : files) {
    if (f.first == "dir/a.txt") continue;
    EXPECT_EQ(dir.Read("_" + f.first), f.second) << f.first;
  }

  std::filesystem::create_directory(dir.Join("_dir"));
  r = RunQuenIn(dir, {"d", "a.q"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(dir.Read("_dir/a.txt"), files[1].second);
}

TEST(FrontRoundTrip, RefusedNamesAreSkippedWithTheirStreams) {
  ScratchDir packDir;
  std::string archive = PackInto(packDir, {{"sub/x", SampleBytes(1500, 4)}, {"y", "why"}},
                                 {"sub/../sub/x", "y"});
  // A stored name longer than the unpacker takes: the name of "y" made 250 bytes long.
  std::string longName(250, 'L');
  std::string tooLong = archive;
  size_t at = tooLong.rfind(std::string("\0y\0", 3));
  ASSERT_NE(at, std::string::npos);
  tooLong.replace(at + 1, 1, longName);
  tooLong[9] = 3;  // a third entry follows: the same file "y" again
  tooLong += archive.substr(at);

  ScratchDir dir;
  dir.Write("a.q", archive);
  dir.Write("b.q", tooLong);
  QuenResult r = RunQuenIn(dir, {"d", "a.q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(WithoutMarks(MaskTimes(AfterBanner(r.output))),
            "\nUnsafe name refused, entry skipped: 'sub/../sub/x'\n>_y: \tNms" + kTotal);
  EXPECT_EQ(dir.Read("_y"), "why");
  std::filesystem::remove(dir.Join("_y"));

  r = RunQuenIn(dir, {"d", "b.q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(WithoutMarks(MaskTimes(AfterBanner(r.output))),
            "\nUnsafe name refused, entry skipped: 'sub/../sub/x'"
            "\nName longer than 198 bytes refused, entry skipped: '" +
                longName.substr(0, 198) + "...'\n>_y: \tNms" + kTotal);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"_y", "a.q", "b.q"}));
}

TEST(FrontRoundTrip, EveryCutOfAnArchiveStopsCleanly) {
  ScratchDir packDir;
  std::string archive = PackInto(packDir, {{"f", SampleBytes(700, 5)}, {"g", "gg"}}, {"f", "g"});
  size_t secondEntry = archive.rfind(std::string("\0g\0", 3));
  ASSERT_NE(secondEntry, std::string::npos);
  for (size_t cut = 10; cut < archive.size(); ++cut) {
    ScratchDir dir;
    dir.Write("a.q", archive.substr(0, cut));
    QuenResult r = RunQuenIn(dir, {"d", "a.q"});
    std::string output = MaskTimes(AfterBanner(r.output));
    if (cut == 10 || cut == secondEntry) {
      // Cut right after a complete entry: an incomplete archive, not a damaged one.
      EXPECT_EQ(r.status, 1) << cut;
      EXPECT_NE(output.find("\nIncomplete archive: it ends before entry"), std::string::npos) << cut;
    } else {
      EXPECT_EQ(r.status, 253) << cut << output;
      EXPECT_NE(output.find("\nDamaged archive"), std::string::npos) << cut;
    }
    // Only a completed first file may stay; a file cut short is removed.
    std::vector<std::string> expected = {"a.q"};
    if (cut >= secondEntry) expected.insert(expected.begin(), "_f");
    EXPECT_EQ(dir.List(), expected) << cut;
  }
}

TEST(FrontRoundTrip, AFailedWriteOfAnUnpackedFileIsReported) {
  ScratchDir packDir;
  std::string big = SampleBytes(5000, 6);
  std::string archive = PackInto(packDir, {{"big", big}, {"small", "tiny"}}, {"big", "small"});
  ScratchDir dir;
  dir.Write("a.q", archive);
  RunOptions limited;
  limited.fileSizeLimit = 1000;
  QuenResult r = RunQuenIn(dir, {"d", "a.q"}, limited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(WithoutMarks(MaskTimes(AfterBanner(r.output))),
            "\n>_big: \tNms\nWrite error on '_big', file removed\n>_small: \tNms" + kTotal);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"_small", "a.q"}));
  EXPECT_EQ(dir.Read("_small"), "tiny");
}

}  // namespace
