// SPDX-License-Identifier: MIT
// The quen program on many threads: QUEN_THREADS changes nothing it prints or writes, an invalid
// value is named and the default taken, and a write error while workers are busy ends the run as
// on one thread.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/generate.h"
#include "support/quen_run.h"

namespace {

RunOptions WithThreads(const std::string& value) {
  RunOptions options;
  options.env = {"QUEN_THREADS=" + value};
  return options;
}

// Files of several blocks at -b4k, one empty, one of noise (modelled on the caller's thread),
// and a name that is not there.
void WriteInputs(const ScratchDir& dir) {
  dir.Write("text", gen::Text(50000, 1));
  dir.Write("empty", "");
  dir.Write("noise", gen::Noise(20000, 2));
  dir.Write("table", gen::BinaryTable(33000, 3));
}

const std::vector<std::string> kArgs = {"e", "-b4k", "a.q", "text", "empty", "gone", "noise",
                                        "table"};

}  // namespace

TEST(FrontThreads, OutputAndArchiveAreTheSameForEveryThreadCount) {
  ScratchDir one;
  WriteInputs(one);
  QuenResult serial = RunQuenIn(one, kArgs, WithThreads("1"));
  EXPECT_EQ(serial.status, 1);
  for (const char* threads : {"2", "3", "8", ""}) {
    ScratchDir dir;
    WriteInputs(dir);
    RunOptions options = *threads != '\0' ? WithThreads(threads) : RunOptions();
    QuenResult r = RunQuenIn(dir, kArgs, options);
    EXPECT_EQ(r.status, serial.status) << threads;
    EXPECT_EQ(MaskTimes(r.output), MaskTimes(serial.output)) << threads;
    EXPECT_EQ(dir.Read("a.q"), one.Read("a.q")) << threads;
  }
}

TEST(FrontThreads, AnInvalidCountIsNamedAndTheDefaultTaken) {
  ScratchDir one;
  WriteInputs(one);
  QuenResult serial = RunQuenIn(one, kArgs, WithThreads("1"));
  for (const char* value : {"0", "many", "", "-3", "2000", "4 "}) {
    ScratchDir dir;
    WriteInputs(dir);
    QuenResult r = RunQuenIn(dir, kArgs, WithThreads(value));
    std::string after = AfterBanner(r.output);
    std::string message = "\nQUEN_THREADS='" + std::string(value) + "' is not a whole number";
    ASSERT_EQ(after.compare(0, message.size(), message), 0) << value << ": " << after;
    size_t end = after.find('\n', 1);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(MaskTimes(after.substr(end)), MaskTimes(AfterBanner(serial.output))) << value;
    EXPECT_EQ(dir.Read("a.q"), one.Read("a.q")) << value;
  }
}

// The archive outgrows the file size limit while eight workers hold blocks of a long file.
TEST(FrontThreads, AWriteErrorWithWorkersBusyRemovesTheArchive) {
  ScratchDir dir;
  dir.Write("big", gen::Text(400000, 4));
  RunOptions options = WithThreads("8");
  options.fileSizeLimit = 20000;
  QuenResult r = RunQuenIn(dir, {"e", "-b4k", "a.q", "big"}, options);
  EXPECT_EQ(r.status, 254);
  EXPECT_NE(r.output.find("\nCan't write output, incomplete archive removed"), std::string::npos);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"big"}));
}

// Unpacking prints and writes the same for every thread count, also when the output outgrows
// the file size limit while walkers hold later blocks: the file is removed as on one thread and
// the next one unpacked.
TEST(FrontThreads, UnpackingIsTheSameForEveryThreadCountAndAfterAWriteError) {
  ScratchDir packed;
  const std::string text = gen::Text(400000, 5);
  packed.Write("big", text);
  packed.Write("table", gen::BinaryTable(33000, 6));
  ASSERT_EQ(RunQuenIn(packed, {"e", "-b4k", "a.q", "big", "table"}, WithThreads("1")).status, 0);
  const std::string archive = packed.Read("a.q");
  for (uint64_t limit : {uint64_t{0}, uint64_t{100000}}) {
    QuenResult serial;
    for (const char* threads : {"1", "2", "3", "8"}) {
      ScratchDir dir;
      dir.Write("a.q", archive);
      RunOptions options = WithThreads(threads);
      options.fileSizeLimit = limit;
      QuenResult r = RunQuenIn(dir, {"d", "a.q"}, options);
      if (*threads == '1') serial = r;
      EXPECT_EQ(r.status, serial.status) << threads;
      EXPECT_EQ(MaskTimes(r.output), MaskTimes(serial.output)) << threads;
      if (limit == 0) {
        EXPECT_TRUE(dir.Read("_big") == text) << threads;
      } else {
        EXPECT_EQ(dir.List(), (std::vector<std::string>{"_table", "a.q"})) << threads;
      }
    }
    if (limit != 0) {
      EXPECT_NE(serial.output.find("\nWrite error on '_big', file removed"), std::string::npos)
          << serial.output;
    }
  }
}

// With few descriptors the read-ahead opens no more files than one thread would need: every
// thread count stores the same files with the same messages, and unpacks them the same.
TEST(FrontThreads, FewDescriptorsStoreAndUnpackTheSameFilesAtEveryThreadCount) {
  std::vector<std::string> args = {"e", "-b1k", "a.q"};
  ScratchDir source;
  for (int i = 0; i < 200; ++i) {
    std::string name = "f" + std::to_string(i);
    source.Write(name, gen::Text(1500 + 37 * i, 100 + i));
    args.push_back(name);
  }
  std::string packed;
  QuenResult serialPack, serialUnpack;
  for (const char* threads : {"1", "8"}) {
    ScratchDir dir;
    for (size_t i = 3; i < args.size(); ++i) dir.Write(args[i], source.Read(args[i]));
    RunOptions options = WithThreads(threads);
    options.descriptorLimit = 16;
    QuenResult pack = RunQuenIn(dir, args, options);
    std::remove(dir.Join("f7").c_str());  // so that unpacking makes one new file among old ones
    QuenResult unpack = RunQuenIn(dir, {"d", "a.q"}, options);
    if (*threads == '1') {
      serialPack = pack;
      serialUnpack = unpack;
      packed = dir.Read("a.q");
      EXPECT_EQ(pack.status, 0) << pack.output;
      EXPECT_EQ(unpack.status, 0) << unpack.output;
    }
    EXPECT_EQ(pack.status, serialPack.status) << threads;
    EXPECT_EQ(MaskTimes(pack.output), MaskTimes(serialPack.output)) << threads;
    EXPECT_EQ(dir.Read("a.q"), packed) << threads;
    EXPECT_EQ(unpack.status, serialUnpack.status) << threads;
    EXPECT_EQ(MaskTimes(unpack.output), MaskTimes(serialUnpack.output)) << threads;
    EXPECT_EQ(dir.Read("_f199"), source.Read("f199")) << threads;
    EXPECT_EQ(dir.List().size(), 1 + 199 + 200u) << threads;  // a.q, the inputs, the unpacked
  }
}
