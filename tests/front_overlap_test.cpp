// SPDX-License-Identifier: MIT
// The quen program unpacking with entries overlapped (an entry's walks and writes beside the
// next one's decoding, with QUEN_THREADS above 1): d, x and t of a many-entry archive, whole and
// with damage at bytes spread over one entry's stream, print the same text (times masked),
// leave the same files and directories and end with the same status as on one thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/generate.h"
#include "support/quen_run.h"

namespace {

// Every file and directory below root with the contents of the files, sorted, the archive left
// out.
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = e.path().string().substr(root.size());
    if (name == "/a.q") continue;
    if (e.is_directory()) {
      out.push_back(name + "/");
    } else {
      std::string bytes;
      if (FILE* f = std::fopen(e.path().c_str(), "rb")) {
        char buffer[65536];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
        std::fclose(f);
      }
      out.push_back(name + " " + std::to_string(bytes.size()) + " " +
                    std::to_string(std::hash<std::string>()(bytes)));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// 30 files (for x below three directories, for d, which makes none, in one): small ones
// (walked on the caller's thread at -b32k), several of two blocks, an empty one and one named
// twice (the same output).
struct Packed {
  std::string archive;
  size_t entry7From = 0, entry7To = 0;  // where entry 7's ("d1/f7") stream lies
};

Packed PackTree(bool dirs) {
  ScratchDir src;
  std::filesystem::create_directories(src.Join("d1"));
  std::filesystem::create_directories(src.Join("d2/e"));
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) {
    const char* dir = !dirs ? "" : i < 10 ? "d1/" : i < 20 ? "d2/" : "d2/e/";
    const size_t size = i % 5 == 2 ? 40000 + i * 900 : i == 11 ? 0 : 300 + i * 211;
    const std::string name = std::string(dir) + "f" + std::to_string(i);
    std::string data = gen::Text(size, 50 + i);
    if (i % 7 == 3 && size > 100) data.replace(size / 2, size / 4, gen::Noise(size / 4, i));
    src.Write(name, data);
    names.push_back(name);
  }
  names.push_back(dirs ? "d1/f4" : "f4");  // named twice: the later entry is the file left
  Packed p;
  auto pack = [&src](std::vector<std::string> some) {
    std::vector<std::string> args = {"e", "-b32k", "a.q"};
    args.insert(args.end(), some.begin(), some.end());
    EXPECT_EQ(RunQuenIn(src, args).status, 0);
    return src.Read("a.q");
  };
  p.archive = pack(names);
  // The same header and entries before entry 7 give its offsets (the count byte aside).
  p.entry7From = pack({names.begin(), names.begin() + 7}).size() + 1 + names[7].size() + 1;
  p.entry7To = pack({names.begin(), names.begin() + 8}).size();
  return p;
}

struct Result {
  std::string output;
  int status;
  std::vector<std::string> tree;
};

Result Unpack(const std::string& archive, const std::string& mode, const char* threads) {
  ScratchDir dir;
  dir.Write("a.q", archive);
  RunOptions options;
  options.env = {std::string("QUEN_THREADS=") + threads};
  std::vector<std::string> args = {mode, "a.q"};
  if (mode == "x") args.push_back("out");
  const QuenResult r = RunQuenIn(dir, args, options);
  return Result{MaskTimes(r.output), r.status, Tree(dir.path())};
}

}  // namespace

TEST(FrontOverlap, DamageAnywhereInOneEntryEndsTheRunAsOnOneThread) {
  for (const char* mode : {"d", "x", "t"}) {
    const Packed p = PackTree(*mode == 'x');
    std::vector<std::string> archives = {p.archive};
    for (int step = 0; step < 6; ++step) {
      std::string damaged = p.archive;
      damaged[p.entry7From + (p.entry7To - p.entry7From) * step / 6] ^= 0x5A;
      archives.push_back(damaged);
    }
    for (size_t a = 0; a < archives.size(); ++a) {
      const Result serial = Unpack(archives[a], mode, "1");
      if (a == 0) {
        EXPECT_EQ(serial.status, 0) << serial.output;
      } else {
        EXPECT_NE(serial.output.find("\nDamaged archive in "), std::string::npos) << serial.output;
      }
      for (const char* threads : {"2", "8"}) {
        const Result r = Unpack(archives[a], mode, threads);
        EXPECT_EQ(r.status, serial.status) << mode << " " << threads << " archive " << a;
        EXPECT_EQ(r.output, serial.output) << mode << " " << threads << " archive " << a;
        EXPECT_EQ(r.tree, serial.tree) << mode << " " << threads << " archive " << a;
      }
    }
  }
}

// Refusals and notices of an entry behind one still written (its last block on a worker) print
// after that entry's time, as on one thread: names refused, the leading '/' notice of x, an
// entry named like the one in flight.
TEST(FrontOverlap, RefusalsPrintAfterTheEntryInFlight) {
  ScratchDir src;
  const std::string data = gen::Text(2 * 32768 + 20000, 77);  // its last block: 20000 bytes
  src.Write("big", data);
  ASSERT_EQ(RunQuenIn(src, {"e", "-b32k", "one.q", "big"}).status, 0);
  const std::string stream = src.Read("one.q").substr(10 + 1 + 4);  // header, marker, "big\0"
  auto archive = [&stream](const std::vector<std::string>& names) {
    std::string a = ArchiveHeader(32768, static_cast<uint8_t>(names.size()));
    for (const std::string& n : names) a += std::string(1, '\0') + n + std::string(1, '\0') + stream;
    return a;
  };
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"d", {"big", "../up", "after", "x/../y", "big", "last"}},
      {"x", {"big", "../up", "after", "/abs", "dir/", "big", "last"}},
  };
  for (const auto& [mode, names] : cases) {
    const std::string a = archive(names);
    const Result serial = Unpack(a, mode, "1");
    EXPECT_EQ(serial.status, 1) << serial.output;
    for (const char* threads : {"2", "8"}) {
      const Result r = Unpack(a, mode, threads);
      EXPECT_EQ(r.status, serial.status) << mode << " " << threads;
      EXPECT_EQ(r.output, serial.output) << mode << " " << threads;
      EXPECT_EQ(r.tree, serial.tree) << mode << " " << threads;
    }
  }
}
