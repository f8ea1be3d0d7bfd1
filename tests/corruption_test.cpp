// SPDX-License-Identifier: MIT
// Damaged archives: every truncation and a table of bit flips and byte changes of a small
// multi-file archive unpack to correct files or end with one of the documented statuses, and
// never write outside the directory they are unpacked in.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/quen_run.h"

namespace {

namespace fs = std::filesystem;

struct Packed {
  std::string name;
  std::string bytes;
  size_t end;  // offset in the archive one past this entry
};

class DamagedArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(7);
    std::string text;
    for (int i = 0; i < 60; ++i) text += "line " + std::to_string(i * i % 17) + " of the text\n";
    std::string binary(1500, '\0');
    for (auto& c : binary) c = static_cast<char>(rng() % 7 == 0 ? rng() : 'q');
    files_ = {{"a.txt", text, 0}, {"b.bin", binary, 0}, {"c", "", 0}};
    std::vector<std::string> args = {"e", "-b1k", "arch.q"};
    for (const Packed& p : files_) {
      dir_.Write(p.name, p.bytes);
      args.push_back(p.name);
    }
    args.insert(args.begin() + 4, "missing");  // one 0xFF entry between stored ones
    ASSERT_EQ(RunQuenIn(dir_, args).status, 1);
    archive_ = dir_.Read("arch.q");
    // Each stored file's stream is independent of the others: its entry's length is that of a
    // single-file archive less the 10-byte header.
    size_t offset = 10;
    for (Packed& p : files_) {
      ASSERT_EQ(RunQuenIn(dir_, {"e", "-b1k", "one.q", p.name}).status, 0);
      offset += dir_.Read("one.q").size() - 10;
      if (p.name == "a.txt") offset += 1;  // the missing entry follows a.txt
      p.end = offset;
    }
    ASSERT_EQ(offset, archive_.size());
    fs::create_directory(dir_.Join("work"));
  }

  // Runs one damaged archive; returns its code after checking what it left in work/.
  int Run(const std::string& bytes) {
    int code = UnpackInProcess(bytes, dir_.Join("work"));
    for (const auto& e : fs::directory_iterator(dir_.Join("work"))) {
      EXPECT_TRUE(e.is_regular_file()) << e.path();
      EXPECT_EQ(e.path().filename().string()[0], '_') << e.path();
    }
    return code;
  }

  void EmptyWork() {
    for (const auto& e : fs::directory_iterator(dir_.Join("work"))) fs::remove_all(e.path());
  }

  ScratchDir dir_;
  std::vector<Packed> files_;
  std::string archive_;
};

TEST_F(DamagedArchive, EveryTruncationKeepsTheEntriesBeforeTheCut) {
  for (size_t cut = 0; cut <= archive_.size(); ++cut) {
    int code = Run(archive_.substr(0, cut));
    if (cut == archive_.size()) {
      EXPECT_EQ(code, 0);
    } else if (cut < 9) {
      EXPECT_EQ(code, -2) << "cut " << cut;  // no signature or no whole block size
    } else {
      EXPECT_TRUE(code == 1 || code == -3) << "cut " << cut << " code " << code;
    }
    for (const Packed& p : files_) {
      if (p.end <= cut) {
        EXPECT_EQ(dir_.Read("work/_" + p.name), p.bytes) << "cut " << cut;
      }
    }
    EmptyWork();
  }
}

TEST_F(DamagedArchive, FlippedBitsAndChangedBytesEndWithADocumentedStatus) {
  std::set<int> seen;
  for (size_t at = 0; at < archive_.size(); ++at) {
    // Every bit of the header and the names, a sample of the streams.
    std::vector<uint8_t> changes;
    if (at < 24 || at % 5 == 0) changes = {1, 2, 4, 8, 16, 32, 64, 128};
    for (uint8_t x : changes) {
      std::string bytes = archive_;
      bytes[at] = static_cast<char>(bytes[at] ^ x);
      int code = Run(bytes);
      seen.insert(code);
      EXPECT_TRUE(code == 0 || code == 1 || code == -2 || code == -3)
          << "byte " << at << " ^ " << int(x) << " code " << code;
      EmptyWork();
    }
    for (char value : {'\0', '\xff'}) {
      std::string bytes = archive_;
      bytes[at] = value;
      int code = Run(bytes);
      seen.insert(code);
      EXPECT_TRUE(code == 0 || code == 1 || code == -2 || code == -3)
          << "byte " << at << " = " << int(value) << " code " << code;
      EmptyWork();
    }
  }
  EXPECT_TRUE(seen.count(-3)) << "no change was ever found to damage a stream";
  // Nothing was written beside the work directory.
  std::set<std::string> names;
  for (const auto& n : dir_.List()) names.insert(n);
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "arch.q", "b.bin", "c", "one.q", "work"}));
}

}  // namespace
