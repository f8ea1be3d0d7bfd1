// SPDX-License-Identifier: MIT
// The archive container as the real quen program writes and reads it: header bytes, entry
// markers and names, refused names, missing and unreadable input files, and archives that end
// early; and UnpackArchive called directly on in-memory archives.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/archive.h"
#include "cli/driver.h"
#include "support/quen_run.h"

namespace {

// With the default block of 0x400000 bytes the figure is 6 * 4194304 + 559837 = 25725661 bytes,
// and a shift right by 10 gives 25122.
const std::string kMemory4m = "\nblock: 4m, memory: 25122k";
// N stands for the digits of a measured time, so the text compares equal only after MaskTimes.
const std::string kTotal = "\nTotal time: Nms\n";

// The two long names sit on either side of the limit, 198 bytes stored and 199 refused, and the
// refused names surround each other before the one good entry. This shows that a refusal does not
// stop the run: each costs one 0xFF in argument order and the final status is 1.
TEST(FrontPackEntries, NamesThatCannotBeStoredTakeOneByteAndAMessage) {
  ScratchDir dir;
  std::string name198(198, 'n');
  std::string name199(199, 'n');
  dir.Write(name199, "too long a name");
  dir.Write(name198, "");
  QuenResult r = RunQuenIn(dir, {"e", "a.q", "missing", name199, "missing/too", name198});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(MaskTimes(AfterBanner(r.output)),
            kMemory4m + "\nCan't open 'missing', not stored" +
                "\nName longer than 198 bytes, not stored: '" + name199 + "'" +
                "\nCan't open 'missing/too', not stored" + "\n>" + name198 + ": \tNms" + kTotal);
  // The count byte is 4 because refused names are counted too. The zero bytes are built with
  // std::string(1, '\0'), as a literal "\0" would be appended as an empty string.
  std::string expected = ArchiveHeader(0x400000, 4) + "\xff\xff\xff" + std::string(1, '\0') +
                         name198 + std::string(1, '\0');
  // Only the start is compared, because the coded stream of the file follows the name's closing
  // zero.
  EXPECT_EQ(dir.Read("a.q").substr(0, expected.size()), expected);
}

// A block of 1 KiB shows as 0m because the size is shifted down to whole MiB; the memory is 6 *
// 1024 + 559837 = 565981 bytes, hence 552k.
TEST(FrontPackEntries, AStoredNameKeepsItsDirectoryPart) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.Join("sub"));
  dir.Write("sub/f.txt", "");
  QuenResult r = RunQuenIn(dir, {"e", "-b1k", "a.q", "sub/f.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(MaskTimes(AfterBanner(r.output)),
            "\nblock: 0m, memory: 552k\n>sub/f.txt: \tNms" + kTotal);
  // The explicit length 11 covers the zero marker, nine name characters and the closing zero;
  // without it the string would end at the first zero.
  std::string expected = ArchiveHeader(0x400, 1) + std::string("\0sub/f.txt\0", 11);
  EXPECT_EQ(dir.Read("a.q").substr(0, expected.size()), expected);
}

TEST(FrontPackEntries, ADirectoryIsNotStored) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.Join("d"));
  QuenResult r = RunQuenIn(dir, {"e", "a.q", "d", "missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(MaskTimes(AfterBanner(r.output)), kMemory4m + "\n'd' is a directory, not stored" +
                                                  "\nCan't open 'missing', not stored" + kTotal);
  // Nothing was coded here, so the whole archive can be compared: ten header bytes and one 0xFF
  // for each refused name.
  EXPECT_EQ(dir.Read("a.q"), ArchiveHeader(0x400000, 2) + "\xff\xff");
}

TEST(FrontPackEntries, AReadErrorIsReportedAndTheEntryStillEnds) {
  // The process's own memory opens, but reading it from offset 0 (never mapped) fails.
  if (!std::filesystem::exists("/proc/self/mem")) GTEST_SKIP() << "no /proc/self/mem";
  ScratchDir dir;
  // The second, missing file puts a known byte right after the broken entry's stream, which the
  // last check looks for.
  QuenResult r = RunQuenIn(dir, {"e", "a.q", "/proc/self/mem", "missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(MaskTimes(AfterBanner(r.output)),
            kMemory4m + "\n>/proc/self/mem: \tNms" +
                "\nRead error in '/proc/self/mem', stored up to the error" +
                "\nCan't open 'missing', not stored" + kTotal);
  std::string expected = ArchiveHeader(0x400000, 2) + std::string("\0/proc/self/mem\0", 16);
  std::string archive = dir.Read("a.q");
  EXPECT_EQ(archive.substr(0, expected.size()), expected);
  EXPECT_EQ(archive.back(), '\xff');  // the next entry follows the ended stream
}

// 255 is the largest value of the one-byte count, and the archive is then exactly 10 + 255 bytes.
// All names are missing, so no coder output blurs the comparison.
TEST(FrontPackEntries, TheLargestFileCountFitsItsByte) {
  ScratchDir dir;
  std::vector<std::string> args = {"e", "a.q"};
  std::string messages;
  for (int i = 0; i < 255; ++i) {
    args.push_back("f" + std::to_string(i));
    messages += "\nCan't open 'f" + std::to_string(i) + "', not stored";
  }
  QuenResult r = RunQuenIn(dir, args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(MaskTimes(AfterBanner(r.output)), kMemory4m + messages + kTotal);
  EXPECT_EQ(dir.Read("a.q"), ArchiveHeader(0x400000, 255) + std::string(255, '\xff'));
}

// Archives made of a header and entries whose names do not need the coder.
TEST(FrontUnpackEntries, CraftedArchivesUnpackAsTheirEntriesSay) {
  // Status 253 is the exit byte of code -3, a damaged archive, while an early end between entries
  // or extra data gives 1. Entries are numbered from 1 in the messages: with one 0xFF present out
  // of four, the archive ends before entry 2.
  const struct {
    const char* what;
    std::string archive;
    int status;
    std::string output;
  } cases[] = {
      {"no entries", ArchiveHeader(0x400000, 0), 0, kTotal},
      {"missing entries only", ArchiveHeader(0x2000, 3) + "\xff\xff\xff", 0, kTotal},
      {"bytes after the counted entries are counted, not read",
       ArchiveHeader(0x2000, 1) + "\xff" + std::string("\0name", 5), 1,
       "\nExtra data: 5 bytes after the last entry ignored" + kTotal},
      {"a byte after an archive of no entries", ArchiveHeader(0x2000, 0) + "x", 1,
       "\nExtra data: 1 byte after the last entry ignored" + kTotal},
      {"ends before its counted entries", ArchiveHeader(0x2000, 4) + "\xff", 1,
       "\nIncomplete archive: it ends before entry 2 of 4" + kTotal},
      {"ends before its file count", ArchiveHeader(0x2000, 0).substr(0, 9), 1,
       "\nIncomplete archive: it ends before its file count" + kTotal},
      {"a name without its zero byte", ArchiveHeader(0x2000, 2) + "\xff" + std::string("\0abc", 4),
       253, "\nDamaged archive: the name of entry 2 has no end" + kTotal},
      {"a long name without its zero byte",
       ArchiveHeader(0x2000, 1) + std::string(1, '\0') + std::string(300, 'a'), 253,
       "\nDamaged archive: the name of entry 1 has no end" + kTotal},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    dir.Write("a.q", c.archive);
    QuenResult r = RunQuenIn(dir, {"d", "a.q"});
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(MaskTimes(AfterBanner(r.output)), c.output) << c.what;
    // The archive is still the only file, so an entry whose name has no end leaves no output
    // behind.
    EXPECT_EQ(dir.List(), std::vector<std::string>{"a.q"}) << c.what;
  }
}

// A component counts only when it is exactly two dots, at the start, middle or end; an empty
// component before it, as in "a//../b", does not hide it.
TEST(FrontNames, ParentComponentsAreFoundBetweenSlashesOnly) {
  const struct {
    const char* name;
    bool parent;
  } cases[] = {
      {"a/../../x", true}, {"..", true},     {"../x", true},   {"a/..", true},
      {"a//../b", true},   {"/../etc", true}, {"a/b", false},   {"..a", false},
      {"a..", false},      {"a/.../b", false}, {"./x", false},  {"", false},
      {"...", false},      {"a/..b/c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasParentComponent(c.name), c.parent) << c.name;
}

// Runs UnpackArchive in the test's own process. The stream reads straight from the local copy,
// which therefore has to live until fclose.
int UnpackBytes(const std::string& bytes) {
  std::string copy = bytes;
  FILE* stream = fmemopen(copy.data(), copy.size(), "rb");
  EXPECT_NE(stream, nullptr);
  int result = UnpackArchive(stream);
  std::fclose(stream);
  return result;
}

// The block sizes 0 and 0x10000001 lie just outside the accepted range of 1 to 0x10000000.
// Failures and successes alternate within one process, and the second round repeats them, so state
// left by an earlier call would show as a changed result.
TEST(FrontUnpackArchive, ReturnsItsCodeAndFreesTheWorkingMemoryCallAfterCall) {
  const struct {
    std::string archive;
    int result;
  } cases[] = {
      {"!quem", -2},
      {"", -2},
      {ArchiveHeader(0, 0), -2},
      {ArchiveHeader(0x10000001, 0), -2},
      {ArchiveHeader(0x400, 2) + "\xff\xff", 0},
      {ArchiveHeader(0x400, 2) + "\xff", 1},
      {ArchiveHeader(0x400, 1) + std::string("\0x", 2), -3},
      {ArchiveHeader(0x800, 1) + "\xff", 0},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      EXPECT_EQ(UnpackBytes(c.archive), c.result) << c.archive.size() << " bytes";
    }
  }
}

}  // namespace
