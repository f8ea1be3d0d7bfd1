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
#include "support/sanitizers.h"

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

namespace {

RunOptions WithLimit(const std::string& limit, const std::string& threads = "1") {
  RunOptions options = WithThreads(threads);
  options.env.push_back("QUEN_MEMORY_LIMIT=" + limit);
  return options;
}

// The figure of "Block size needs Nk of memory, over QUEN_MEMORY_LIMIT" after the banner, or -1
// when the output is not that message alone.
long long NeedShown(const QuenResult& r) {
  const std::string after = AfterBanner(r.output);
  const std::string head = "\nBlock size needs ", tail = "k of memory, over QUEN_MEMORY_LIMIT";
  if (after.compare(0, head.size(), head) != 0 || after.size() <= head.size() + tail.size() ||
      after.compare(after.size() - tail.size(), tail.size(), tail) != 0) {
    return -1;
  }
  return std::stoll(after.substr(head.size(), after.size() - head.size() - tail.size()));
}

}  // namespace

// A cap that one thread's need passes ends the run before anything is made; the need it names
// is the least cap that lets the run go on, whatever the thread count.
TEST(FrontMemoryLimit, ABlockSizeOverTheCapIsRefusedWithItsNeed) {
  ScratchDir dir;
  dir.Write("text", gen::Text(5000, 7));
  for (const char* threads : {"1", "8"}) {
    std::remove(dir.Join("a.q").c_str());
    QuenResult refused = RunQuenIn(dir, {"e", "-b4m", "a.q", "text"}, WithLimit("4m", threads));
    EXPECT_EQ(refused.status, 254) << threads;
    const long long need = NeedShown(refused);
    ASSERT_GT(need, 6 * 4096) << refused.output;  // six bytes a byte of the block, at least
    EXPECT_EQ(dir.List(), std::vector<std::string>{"text"}) << threads;
    QuenResult under = RunQuenIn(dir, {"e", "-b4m", "a.q", "text"},
                                 WithLimit(std::to_string(need - 1) + "k", threads));
    EXPECT_EQ(NeedShown(under), need) << threads;
    ASSERT_EQ(RunQuenIn(dir, {"e", "-b4m", "a.q", "text"},
                        WithLimit(std::to_string(need) + "k", threads)).status, 0) << threads;
  }
  // A tiny archive whose header declares 256 MiB blocks: refused before its buffers are made,
  // in every mode that reads an archive.
  dir.Write("huge.q", ArchiveHeader(256u << 20, 1) + std::string("\0f\0", 3));
  for (const char* mode : {"d", "t", "l", "x"}) {
    QuenResult r = RunQuenIn(dir, {mode, "huge.q"}, WithLimit("1g", "8"));
    EXPECT_EQ(r.status, 254) << mode;
    EXPECT_GT(NeedShown(r), 6ll << 18) << mode << r.output;
  }
  QuenResult refused = RunQuenIn(dir, {"t", "a.q"}, WithLimit("1m"));
  const long long need = NeedShown(refused);
  ASSERT_GT(need, 0) << refused.output;
  EXPECT_EQ(RunQuenIn(dir, {"t", "a.q"}, WithLimit(std::to_string(need) + "k")).status, 0);
  EXPECT_EQ(NeedShown(RunQuenIn(dir, {"t", "a.q"}, WithLimit(std::to_string(need - 1) + "k"))),
            need);
}

// Under a cap that one thread fits, quen takes fewer threads and stays within it: the same
// archive and output as without it, at a fraction of the memory.
TEST(FrontMemoryLimit, TheCapLowersTheThreadCountFirst) {
  ScratchDir dir;
  dir.Write("text", gen::Text(9 << 20, 8));
  QuenResult free = RunQuenIn(dir, {"e", "-b1m", "free.q", "text"}, WithThreads("8"));
  QuenResult capped = RunQuenIn(dir, {"e", "-b1m", "capped.q", "text"}, WithLimit("12m", "8"));
  ASSERT_EQ(free.status, 0);
  EXPECT_EQ(capped.status, 0);
  EXPECT_EQ(dir.Read("capped.q"), dir.Read("free.q"));
  QuenResult unpacked = RunQuenIn(dir, {"t", "capped.q"}, WithLimit("12m", "8"));
  EXPECT_EQ(unpacked.status, 0) << unpacked.output;
  if (!kAddressSanitizer && !kThreadSanitizer) {
    // The program and its libraries take a few MiB beside the working memory.
    EXPECT_LT(capped.peakKiB, (12u << 10) + 4096) << "free: " << free.peakKiB;
    EXPECT_LT(unpacked.peakKiB, (12u << 10) + 4096);
    EXPECT_GT(free.peakKiB, 2 * capped.peakKiB);
  }
}

// An invalid cap is named on the line after the banner and no cap taken.
TEST(FrontMemoryLimit, AnInvalidValueIsNamedAndNoCapTaken) {
  ScratchDir dir;
  dir.Write("text", gen::Text(5000, 9));
  QuenResult plain = RunQuenIn(dir, {"e", "-b4m", "a.q", "text"}, WithThreads("1"));
  for (const char* value : {"", "0", "0k", "12x", "k", "1kk", "-5", " 5", "5 ",
                            "18446744073709551616", "17179869184g"}) {
    QuenResult r = RunQuenIn(dir, {"e", "-b4m", "a.q", "text"}, WithLimit(value));
    EXPECT_EQ(r.status, 0) << value;
    const std::string message = "\nQUEN_MEMORY_LIMIT='" + std::string(value) +
                                "' is not a number of bytes (k, m or g after it for KiB, MiB or"
                                " GiB); no limit";
    EXPECT_EQ(MaskTimes(AfterBanner(r.output)), message + MaskTimes(AfterBanner(plain.output)))
        << value;
  }
}
