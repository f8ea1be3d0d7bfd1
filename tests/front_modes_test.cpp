// SPDX-License-Identifier: MIT
// Modes t, l and x from the built program: their lines and tables over archives with stored and
// missing entries, names of every kind, damaged and truncated archives; x's names, its target
// directory, symbolic links and files in its way; and the damage sweep, in which t, l and x
// report damage exactly when unpacking with every output creatable does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/extract.h"
#include "support/letters.h"
#include "support/quen_run.h"

namespace {

namespace fs = std::filesystem;
const std::string kTotal = "\nTotal time: Nms\n";

// The coded stream of a file holding bytes, packed with 1 KiB blocks.
std::string CodedStream(const std::string& bytes) {
  ScratchDir dir;
  dir.Write("f", bytes);
  EXPECT_EQ(RunQuenIn(dir, {"e", "-b1k", "a.q", "f"}).status, 0);
  return dir.Read("a.q").substr(13);  // the header, the marker and "f\0"
}

// A stored entry: marker, name, zero byte, stream.
std::string Entry(const std::string& name, const std::string& stream) {
  return std::string(1, '\0') + name + std::string(1, '\0') + stream;
}

std::string Archive(uint8_t count, const std::string& entries) {
  return ArchiveHeader(1024, count) + entries;
}

struct Contents {
  std::string text = Letters(3, 2500, 9);  // three blocks
  std::string small = "one line\n";
  std::string textStream = CodedStream(text);
  std::string smallStream = CodedStream(small);
  std::string emptyStream = CodedStream("");
};

const Contents& Data() {
  static const Contents* contents = new Contents();
  return *contents;
}

// The output after the banner with times masked and marks dropped.
std::string Shown(const QuenResult& r) { return WithoutMarks(MaskTimes(AfterBanner(r.output))); }

// An archive with a subdirectory entry, a missing one, an empty file and a name with control
// bytes, and its entries' names as the console shows them.
std::string MixedArchive() {
  const Contents& d = Data();
  return Archive(5, Entry("text", d.textStream) + "\xff" + Entry("sub/small", d.smallStream) +
                        Entry("empty", d.emptyStream) + Entry("ctl\x1b]0;x\x07", d.smallStream));
}

// The table row l prints.
std::string Row(size_t size, size_t stored, const std::string& name) {
  char bits[32] = "-";
  if (size > 0) std::snprintf(bits, sizeof bits, "%.3f", 8.0 * stored / size);
  return "\n" + std::to_string(size) + "\t" + std::to_string(stored) + "\t" + bits + "\t" + name;
}

struct ModeCase {
  const char* what;
  std::string archive;
  int status;
  std::string output;  // after the banner, times masked, marks dropped
};

void RunCases(const char* mode, const std::vector<ModeCase>& cases) {
  for (const ModeCase& c : cases) {
    ScratchDir dir;
    dir.Write("a.q", c.archive);
    QuenResult r = RunQuenIn(dir, {mode, "a.q"});
    EXPECT_EQ(r.status, c.status) << mode << ": " << c.what;
    EXPECT_EQ(Shown(r), c.output) << mode << ": " << c.what;
    EXPECT_EQ(dir.List(), std::vector<std::string>{"a.q"}) << mode << ": " << c.what;
  }
}

// The archive without its last byte: the last entry's stream ends inside.
std::string Cut(const std::string& archive) { return archive.substr(0, archive.size() - 1); }

const std::string kCutText = "\nDamaged archive in 'text': ";

TEST(FrontModeTest, ALinePerStoredEntryThenTheCountAndNothingWritten) {
  const Contents& d = Data();
  std::string lines = "\n>text: \tNms\n>sub/small: \tNms\n>empty: \tNms\n>ctl\\x1b]0;x\\x07: \tNms";
  RunCases("t", {
      {"stored and missing entries", MixedArchive(), 0,
       lines + "\nTested: 4 stored, 1 not stored, all whole" + kTotal},
      {"no entries", Archive(0, ""), 0, "\nTested: 0 stored, 0 not stored, all whole" + kTotal},
      {"names unpacking refuses are tested",
       Archive(3, Entry("../up", d.smallStream) + Entry("/abs", d.smallStream) +
                      Entry(std::string(230, 'n'), d.smallStream)),
       0,
       "\n>../up: \tNms\n>/abs: \tNms\n>" + std::string(198, 'n') + "...: \tNms" +
           "\nTested: 3 stored, 0 not stored, all whole" + kTotal},
      {"bytes after the last entry", MixedArchive() + "xy", 1,
       lines + "\nTested: 4 stored, 1 not stored, all whole" +
           "\nExtra data: 2 bytes after the last entry ignored" + kTotal},
      {"ends before its count", Archive(2, "\xff"), 1,
       "\nIncomplete archive: it ends before entry 2 of 2" + kTotal},
      {"a name without its end", Archive(1, std::string(1, '\0') + "abc"), 253,
       "\nDamaged archive: the name of entry 1 has no end" + kTotal},
      {"a stream cut", Cut(Archive(1, Entry("text", d.textStream))), 253,
       "\n>text: " + kCutText + "the archive ends inside a coded stream" + kTotal},
      {"a bad signature", "!quem" + Archive(0, "").substr(5), 254, "\nInvalid signature"},
  });
}

TEST(FrontModeTest, TheLineKeepsTheProgressMarksOfUnpacking) {
  ScratchDir dir;
  dir.Write("a.q", MixedArchive());
  EXPECT_EQ(MaskTimes(AfterBanner(RunQuenIn(dir, {"t", "a.q"}).output)).substr(0, 16),
            "\n>text: HHH\tNms\n");
}

TEST(FrontModeList, ATableOfSizesStoredBytesAndBitsPerByte) {
  const Contents& d = Data();
  std::string head = "\nblock size: 1024\nsize\tstored\tbits/byte\tname";
  size_t text = d.textStream.size() + 6, small = d.smallStream.size() + 11;
  size_t empty = d.emptyStream.size() + 7, control = d.smallStream.size() + 11;
  std::string rows = Row(2500, text, "text") + "\n-\t1\t-\t(not stored)" +
                     Row(9, small, "sub/small") + Row(0, empty, "empty") +
                     Row(9, control, "ctl\\x1b]0;x\\x07");
  std::string total = Row(2518, text + small + empty + control + 1, "total");
  ASSERT_EQ(MixedArchive().size(), 10 + text + small + empty + control + 1);
  RunCases("l", {
      {"stored and missing entries", MixedArchive(), 0, head + rows + total + kTotal},
      {"no entries", Archive(0, ""), 0, head + Row(0, 0, "total") + kTotal},
      {"bytes after the last entry", MixedArchive() + "x", 1,
       head + rows + total + "\nExtra data: 1 byte after the last entry ignored" + kTotal},
      {"the rows before a damage stay",
       Cut(Archive(2, Entry("sub/small", d.smallStream) + Entry("text", d.textStream))), 253,
       head + Row(9, small, "sub/small") + "\ndamaged\t-\t-\ttext" + kCutText +
           "the archive ends inside a coded stream" + kTotal},
      {"ends before its count", Archive(3, Entry("sub/small", d.smallStream)), 1,
       head + Row(9, small, "sub/small") + "\nIncomplete archive: it ends before entry 2 of 3" +
           kTotal},
      {"a bad block size", ArchiveHeader(0, 0), 254, "\nInvalid block size"},
  });
}

// Writes archive as a.q in dir and extracts it into dir/out.
QuenResult Extract(const ScratchDir& dir, const std::string& archive) {
  dir.Write("a.q", archive);
  return RunQuenIn(dir, {"x", "a.q", "out"});
}

// Mode x over one archive of names of every kind, into a fresh directory.
TEST(FrontModeExtract, NamesAreCleanedOrRefused) {
  const Contents& d = Data();
  const std::string s = d.smallStream;
  std::string names[] = {"plain", "sub/deep/file", "ctl\x1b[2J", "/abs/name", "//abs2",
                         "a//b/./c", "./lead", "../up", "a/../b", "dir/", "/", ".", "", "b/."};
  std::string entries;
  for (const std::string& n : names) entries += Entry(n, s);
  ScratchDir dir;
  QuenResult r = Extract(dir, Archive(15, entries + "\xff"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Shown(r),
            "\n>plain: \tNms\n>sub/deep/file: \tNms\n>ctl\\x1b[2J: \tNms"
            "\nLeading '/' removed from stored names\n>abs/name: \tNms\n>abs2: \tNms"
            "\n>a/b/c: \tNms\n>lead: \tNms"
            "\nUnsafe name refused, entry skipped: '../up'"
            "\nUnsafe name refused, entry skipped: 'a/../b'"
            "\nName of a directory refused, entry skipped: 'dir/'"
            "\nName of a directory refused, entry skipped: '/'"
            "\nEmpty name refused, entry skipped: '.'"
            "\nEmpty name refused, entry skipped: ''"
            "\n>b: \tNms" + kTotal);
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir.Join("out"))) {
    std::string rel = fs::relative(e.path(), dir.Join("out")).string();
    if (e.is_regular_file()) {
      files.push_back(rel);
      EXPECT_EQ(dir.Read("out/" + rel), d.small) << rel;
    }
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"a/b/c", "abs/name", "abs2", "b", "ctl\x1b[2J",
                                             "lead", "plain", "sub/deep/file"}));
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.q", "out"}));
}

TEST(FrontModeExtract, TheTargetDirectoryIsMadeOrTheRunEnds) {
  const Contents& d = Data();
  std::string archive = Archive(1, Entry("f", d.smallStream));
  ScratchDir dir;
  dir.Write("a.q", archive);
  dir.Write("file", "x");
  for (const char* target : {"new/deeper", "new/deeper"}) {  // made, then there already
    EXPECT_EQ(RunQuenIn(dir, {"x", "a.q", target}).status, 0);
    EXPECT_EQ(dir.Read(std::string(target) + "/f"), d.small);
  }
  QuenResult r = RunQuenIn(dir, {"x", "a.q"});  // the working directory by default
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.Read("f"), d.small);
  const struct {
    const char* target;
    std::string message;
  } fatal[] = {{"file", "\n'file' is not a directory"},
               {"file/sub", "\nCan't create directory 'file/sub'"}};
  for (const auto& f : fatal) {
    r = RunQuenIn(dir, {"x", "a.q", f.target});
    EXPECT_EQ(r.status, 254) << f.target;
    EXPECT_EQ(AfterBanner(r.output), f.message) << f.target;
  }
  EXPECT_EQ(dir.Read("file"), "x");
  dir.Write("bad.q", "!quem");  // a bad header ends the run before the directory is made
  EXPECT_EQ(RunQuenIn(dir, {"x", "bad.q", "never"}).status, 254);
  EXPECT_FALSE(dir.Exists("never"));
}

TEST(FrontModeExtract, WhatStandsInTheWayIsNeverFollowedOrLost) {
  const Contents& d = Data();
  const std::string s = d.smallStream;
  ScratchDir outside;
  outside.Write("victim", "outside");
  ScratchDir dir;
  fs::create_directories(dir.Join("out/isdir"));
  dir.Write("out/file", "a file");
  dir.Write("out/old", "old");
  fs::create_directory_symlink(outside.path(), dir.Join("out/linkdir"));
  fs::create_symlink(outside.Join("victim"), dir.Join("out/leaf"));
  QuenResult r = Extract(dir, Archive(6, Entry("linkdir/victim", s) + Entry("linkdir/new", s) +
                                             Entry("file/x", s) + Entry("isdir", s) +
                                             Entry("leaf", s) + Cut(Entry("old", d.textStream))));
  EXPECT_EQ(r.status, 253);
  EXPECT_EQ(Shown(r),
            "\nPath through a symbolic link refused, entry skipped: 'linkdir/victim'"
            "\nPath through a symbolic link refused, entry skipped: 'linkdir/new'"
            "\n'file' is not a directory, entry skipped: 'file/x'"
            "\n'isdir' is a directory, entry skipped"
            "\n>leaf: \tNms"
            "\n>old: \nDamaged archive in 'old': the archive ends inside a coded stream" + kTotal);
  EXPECT_EQ(outside.List(), std::vector<std::string>{"victim"});
  EXPECT_EQ(outside.Read("victim"), "outside");
  EXPECT_EQ(dir.Read("out/file"), "a file");
  EXPECT_TRUE(fs::is_directory(dir.Join("out/isdir")));
  EXPECT_FALSE(fs::is_symlink(dir.Join("out/leaf")));  // the link was replaced, not followed
  EXPECT_EQ(dir.Read("out/leaf"), d.small);
  EXPECT_EQ(dir.Read("out/old"), "old");
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.q", "out"}));
}

TEST(FrontModeExtract, AnEntryIsNeverWrittenOverTheArchiveBeingRead) {
  ScratchDir dir;
  std::string archive = Archive(1, Entry("a.q", Data().smallStream));
  dir.Write("a.q", archive);
  QuenResult r = RunQuenIn(dir, {"x", "a.q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Shown(r), "\n'a.q' is the archive being read, entry skipped" + kTotal);
  EXPECT_EQ(dir.Read("a.q"), archive);
}

TEST(FrontModeExtract, StoredNamesBecomePathsBelowTheTarget) {
  const struct {
    const char* stored;
    ExtractName verdict;
    const char* path;
    bool leadingSlash;
  } cases[] = {
      {"a", ExtractName::kOk, "a", false},
      {"///a//b", ExtractName::kOk, "a/b", true},
      {"./././a/.", ExtractName::kOk, "a", false},
      {"a/..", ExtractName::kParent, "a", false},
      {"..a/b..", ExtractName::kOk, "..a/b..", false},
      {"a/b/", ExtractName::kDirectory, "a/b", false},
      {"/./", ExtractName::kDirectory, "", true},
      {"/.", ExtractName::kEmpty, "", true},
  };
  for (const auto& c : cases) {
    std::string path;
    bool leadingSlash = false;
    EXPECT_EQ(ExtractPath(c.stored, &path, &leadingSlash), c.verdict) << c.stored;
    EXPECT_EQ(path, c.path) << c.stored;
    EXPECT_EQ(leadingSlash, c.leadingSlash) << c.stored;
  }
}

// A stream whose blocks decode but whose rows do not form one chain, damage only the inverse
// walk finds: bit 3 of byte 261 flipped (found by trying every bit in turn).
std::string StreamDamagedInItsWalk() {
  std::string stream = CodedStream(Letters(5, 1100, 3));
  if (stream.size() > 261) stream[261] = static_cast<char>(stream[261] ^ 8);
  return stream;
}

TEST(FrontModes, EveryModeButUnpackingWalksTheBlocksOfAnEntryItDoesNotWrite) {
  std::string stream = StreamDamagedInItsWalk();
  ScratchDir dir;
  dir.Write("a.q", Archive(1, Entry("f", stream)));
  ASSERT_NE(RunQuenIn(dir, {"d", "a.q"}).output.find("do not form one chain"), std::string::npos);
  dir.Write("a.q", Archive(1, Entry("../f", stream)));
  // Unpacking refuses the name and so skips the walk: the damage goes unseen.
  QuenResult unpack = RunQuenIn(dir, {"d", "a.q"});
  EXPECT_EQ(unpack.status, 1);
  EXPECT_EQ(Shown(unpack), "\nUnsafe name refused, entry skipped: '../f'" + kTotal);
  const std::string damage = "\nDamaged archive in '../f': a block whose rows do not form one chain";
  const struct {
    const char* mode;
    std::string output;
  } cases[] = {{"t", "\n>../f: " + damage + kTotal},
               {"l", "\nblock size: 1024\nsize\tstored\tbits/byte\tname\ndamaged\t-\t-\t../f" + damage +
                         kTotal},
               {"x", "\nUnsafe name refused, entry skipped: '../f'" + damage + kTotal}};
  // On one thread and with workers (where t and x pull their entries overlapped).
  for (const char* threads : {"1", "4"}) {
    RunOptions options;
    options.env = {std::string("QUEN_THREADS=") + threads};
    for (const auto& c : cases) {
      QuenResult r = RunQuenIn(dir, {c.mode, "a.q", "out"}, options);
      EXPECT_EQ(r.status, 253) << c.mode << " " << threads;
      EXPECT_EQ(Shown(r), c.output) << c.mode << " " << threads;
    }
  }
}

// The damage sweep: each damaged archive goes through d in a fresh directory (every output
// can be created there, so that d walks every block), then through t, l and x.
class ModeDamageSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two blocks of few letters keep the archive short: every byte of it is damaged in turn.
    const Contents& d = Data();
    archive_ = Archive(4, Entry("text", CodedStream(Letters(5, 1100, 3))) + "\xff" +
                              Entry("small", d.smallStream) + Entry("empty", d.emptyStream));
  }

  // Runs the four modes on bytes; what names the case in messages.
  void Check(const std::string& bytes, const std::string& what) {
    ScratchDir dir;
    dir.Write("a.q", bytes);
    QuenResult unpack = RunQuenIn(dir, {"d", "a.q"});
    bool damaged = unpack.status == 253;
    damagedSeen_ |= damaged;
    // A name damaged into one d cannot create is skipped without its walk; t, l and x walk.
    bool skipped = unpack.output.find("entry skipped") != std::string::npos;
    for (const char* mode : {"t", "l", "x"}) {
      QuenResult r = RunQuenIn(dir, {mode, "a.q", "out"});
      EXPECT_EQ(r.status == 253, damaged) << mode << " " << what << r.output;
      if (!skipped && std::string(mode) != "x") {
        EXPECT_EQ(r.status, unpack.status) << mode << " " << what;
      }
      if (std::string(mode) == "l" && damaged && unpack.output.find("in '") != std::string::npos) {
        EXPECT_NE(r.output.find("\ndamaged\t"), std::string::npos) << what;
      }
    }
  }

  std::string archive_;
  bool damagedSeen_ = false;
};

TEST_F(ModeDamageSweep, EveryTruncation) {
  for (size_t cut = 0; cut < archive_.size(); ++cut) {
    Check(archive_.substr(0, cut), "cut " + std::to_string(cut));
  }
  EXPECT_TRUE(damagedSeen_);
}

TEST_F(ModeDamageSweep, FlippedBits) {
  for (size_t at = 0; at < archive_.size(); ++at) {
    std::string bytes = archive_;
    int bit = static_cast<int>((at * 5) % 8);
    bytes[at] = static_cast<char>(bytes[at] ^ (1 << bit));
    Check(bytes, "byte " + std::to_string(at) + " bit " + std::to_string(bit));
  }
  EXPECT_TRUE(damagedSeen_);
}

}  // namespace
