// SPDX-License-Identifier: MIT
// What quen does to the files around it: outputs replaced through a temporary file and a rename
// (links, hard links and FIFOs at the name replaced, never written through), symbolic links in
// the directories of a stored name refused, damaged entries that leave the old file, the archive
// as its own input or output, escaped names, directories and changing files as inputs, and bytes
// after the last entry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/names.h"
#include "support/letters.h"
#include "support/quen_child.h"
#include "support/quen_run.h"

namespace {

namespace fs = std::filesystem;
// The closing line as MaskTimes leaves it: run times vary, so the expected outputs below end in
// this fixed form.
const std::string kTotal = "\nTotal time: Nms\n";

// Packs files (name, bytes) of dir into archive; the files stay.
void Pack(const ScratchDir& dir, const std::string& archive,
          const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<std::string> args = {"e", "-b1k", archive};
  for (const auto& f : files) {
    dir.Write(f.first, f.second);
    args.push_back(f.first);
  }
  // ASSERT_EQ returns from this helper only. After a failed pack the calling test is marked failed
  // but still runs on.
  ASSERT_EQ(RunQuenIn(dir, args).status, 0);
}

// The archive with its last bytes cut: the last entry's stream is damaged.
void Truncate(const ScratchDir& dir, const std::string& archive) {
  std::string bytes = dir.Read(archive);
  // The archive must hold at least 3 bytes: below that the unsigned subtraction wraps and substr
  // returns it whole, with no damage done.
  dir.Write(archive, bytes.substr(0, bytes.size() - 3));
}

// symlink_status looks at the link itself. status would follow it and describe the target, so this
// would be false even for a link.
bool IsSymlink(const std::string& path) { return fs::is_symlink(fs::symlink_status(path)); }

// Eight cases, four things planted at the output name times a whole or a damaged archive, each in
// fresh directories. A whole entry must take the name over as a new regular file; a damaged one
// must leave the planted thing standing. In both, the file outside keeps its bytes.
TEST(FrontOutputs, WhatStandsAtTheNameIsReplacedNeverWrittenThrough) {
  enum Plant { kSymlink, kHardLink, kFifo, kOldFile };
  for (Plant plant : {kSymlink, kHardLink, kFifo, kOldFile}) {
    for (bool damaged : {false, true}) {
      ScratchDir dir;
      ScratchDir outside;
      outside.Write("victim", "outside");
      // 5000 bytes in 1 KiB blocks make five blocks, four full and one of 904 bytes, so the cut at
      // the end strikes after whole blocks have gone before.
      Pack(dir, "a.q", {{"name", Letters(1, 5000, 7)}});
      if (damaged) Truncate(dir, "a.q");
      std::string target = outside.Join("victim");
      if (plant == kSymlink) fs::create_symlink(target, dir.Join("_name"));
      // Hard links work only within one file system, so both scratch directories have to be on the
      // same one; otherwise this call throws.
      if (plant == kHardLink) fs::create_hard_link(target, dir.Join("_name"));
      if (plant == kFifo) {
        ASSERT_EQ(mkfifo(dir.Join("_name").c_str(), 0644), 0);
      }
      if (plant == kOldFile) dir.Write("_name", "old");
      // Unpacking puts '_' before the stored name, so entry "name" lands on the planted "_name".
      // Opening a FIFO for writing blocks until a reader comes, so writing through it would hang
      // here.
      QuenResult r = RunQuenIn(dir, {"d", "a.q"});
      std::string what = std::to_string(plant) + (damaged ? " damaged" : "");
      EXPECT_EQ(r.status, damaged ? 253 : 0) << what;
      EXPECT_EQ(outside.Read("victim"), "outside") << what;
      // The exact listing also shows that no temporary file stays behind, after success or after
      // damage.
      EXPECT_EQ(dir.List(), (std::vector<std::string>{"_name", "a.q", "name"})) << what;
      if (!damaged) {
        // Reading a FIFO left in place would wait for ever.
        bool regular = fs::is_regular_file(fs::symlink_status(dir.Join("_name")));
        EXPECT_TRUE(regular) << what;
        if (regular) {
          EXPECT_EQ(dir.Read("_name"), dir.Read("name")) << what;
        }
        // For the hard link the count falls from 2 to 1, since "_name" now names a new file. In
        // the other cases it was 1 from the start.
        EXPECT_EQ(fs::hard_link_count(target), 1u) << what;
      } else if (plant == kSymlink) {
        EXPECT_TRUE(IsSymlink(dir.Join("_name"))) << what;
      } else if (plant == kFifo) {
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir.Join("_name")))) << what;
      } else {
        // The planted hard link still reads "outside" because it still shares the victim's data.
        EXPECT_EQ(dir.Read("_name"), plant == kOldFile ? "old" : "outside") << what;
      }
    }
  }
}

TEST(FrontOutputs, ADamagedLaterEntryOfTheSameNameLeavesTheEarlierOne) {
  ScratchDir dir;
  Pack(dir, "a.q", {{"name", Letters(2, 3000, 7)}});
  // One archive stores the same name twice, so both entries unpack to "_name". The cut then
  // damages only the second, after the first has been put in place.
  ASSERT_EQ(RunQuenIn(dir, {"e", "-b1k", "twice.q", "name", "name"}).status, 0);
  Truncate(dir, "twice.q");
  QuenResult r = RunQuenIn(dir, {"d", "twice.q"});
  EXPECT_EQ(r.status, 253);
  EXPECT_EQ(dir.Read("_name"), dir.Read("name"));
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"_name", "a.q", "name", "twice.q"}));
}

TEST(FrontOutputs, ASymlinkInTheDirectoriesOfANameIsRefused) {
  ScratchDir dir;
  ScratchDir outside;
  fs::create_directories(dir.Join("dir/sub"));
  Pack(dir, "a.q", {{"dir/sub/x", "inner"}, {"y", "after"}});
  // The link stands first at the top directory, then one level down inside a real "_dir", so
  // checking just the first or just the last directory would fail one round.
  for (std::string link : {"_dir", "_dir/sub"}) {
    // remove_all deletes a symbolic link without following it, so the second round starts clean
    // and the outside directory is not touched.
    fs::remove_all(dir.Join("_dir"));
    if (link != "_dir") fs::create_directory(dir.Join("_dir"));
    fs::create_directory_symlink(outside.path(), dir.Join(link));
    QuenResult r = RunQuenIn(dir, {"d", "a.q"});
    EXPECT_EQ(r.status, 1) << link;
    EXPECT_EQ(MaskTimes(WithoutMarks(AfterBanner(r.output))),
              "\nPath through a symbolic link refused, entry skipped: '_dir/sub/x'\n>_y: \tNms" +
                  kTotal)
        << link;
    EXPECT_TRUE(outside.List().empty()) << link;
    EXPECT_EQ(dir.Read("_y"), "after") << link;
  }
}

TEST(FrontOutputs, NamesNoFileCanTakeAreSkippedWithoutATemporaryFileLeft) {
  ScratchDir dir;
  Pack(dir, "a.q", {{"x", "bytes"}, {"y", "after"}});
  std::string archive = dir.Read("a.q");
  // The same stream stored under "x/": a name that ends in a slash.
  std::string slashed = archive;
  // The lengths 3 and 4 are explicit because the strings hold zero bytes, at which a plain literal
  // would end. The name grows by one byte while the header and its entry count stay the same.
  slashed.replace(slashed.find(std::string("\0x\0", 3)), 3, std::string("\0x/\0", 4));
  dir.Write("slash.q", slashed);
  // A file cannot be renamed onto a directory, so "_x" fails for the plain name as well as for the
  // one with the slash.
  fs::create_directory(dir.Join("_x"));
  for (const char* name : {"a.q", "slash.q"}) {
    QuenResult r = RunQuenIn(dir, {"d", name});
    EXPECT_EQ(r.status, 1) << name;
    std::string shown = std::string(name) == "a.q" ? "_x" : "_x/";
    EXPECT_EQ(MaskTimes(WithoutMarks(AfterBanner(r.output))),
              "\nCan't create '" + shown + "', entry skipped\n>_y: \tNms" + kTotal)
        << name;
    EXPECT_TRUE(fs::is_empty(dir.Join("_x"))) << name;
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"_x", "_y", "a.q", "slash.q", "x", "y"})) << name;
  }
}

// Where no file can be made beside the target, the new file goes to a temporary file under
// TMPDIR and is copied over the old one only once whole. The old file belongs to the suite and
// may be written by all (0666), in a directory the unprivileged run may not write (0555) or in a
// sticky one (01777) where it may not rename over another user's file.
TEST(FrontOutputs, WhereNoTemporaryFileCanBeMadeBesideItTheOldFileIsCopiedOverOnlyOnceWhole) {
  enum Lock { kReadOnly, kSticky };
  enum Run { kWhole, kDamaged, kNoTempDir, kFileTooLarge };
  const std::string fresh = Letters(12, 5000, 7);  // five blocks of 1 KiB
  std::string precious;  // longer than the new file, which must not keep its tail
  while (precious.size() < 6000) precious += "PRECIOUS";
  for (Lock lock : {kReadOnly, kSticky}) {
    if (lock == kSticky && geteuid() != 0) continue;  // the old file must be another user's
    for (char mode : {'d', 'x'}) {
      for (Run run : {kWhole, kDamaged, kNoTempDir, kFileTooLarge}) {
        std::string what = std::string(lock == kSticky ? "sticky " : "read-only ") + mode + " " +
                           std::to_string(run);
        ScratchDir source;
        Pack(source, "a.q", {{"name", fresh}});
        if (run == kDamaged) Truncate(source, "a.q");
        ScratchDir dir;
        dir.Write("a.q", source.Read("a.q"));
        const std::string target = mode == 'd' ? "_name" : "name";
        dir.Write(target, precious);
        fs::permissions(dir.Join(target), fs::perms(0666));
        // TMPDIR relative to the run's directory: the suite's own may lie where user 65534
        // cannot reach it.
        ASSERT_EQ(mkdir(dir.Join("tmp").c_str(), 0755), 0);
        fs::permissions(dir.Join("tmp"), fs::perms(run == kNoTempDir ? 0555 : 0777));
        fs::permissions(dir.path(), fs::perms(lock == kSticky ? 01777 : 0555));
        RunOptions options;
        options.unprivileged = true;
        options.env = {"TMPDIR=tmp"};
        if (run == kFileTooLarge) options.fileSizeLimit = 2000;
        QuenResult r = RunQuenIn(dir, {std::string(1, mode), "a.q"}, options);
        fs::permissions(dir.path(), fs::perms(0755));
        fs::permissions(dir.Join("tmp"), fs::perms(0755));
        const std::string shown = mode == 'd' ? "_name" : "name";
        if (run == kWhole) {
          EXPECT_EQ(r.status, 0) << what << r.output;
          EXPECT_EQ(dir.Read(target), fresh) << what;
        } else {
          EXPECT_EQ(r.status, run == kDamaged ? 253 : 1) << what << r.output;
          EXPECT_EQ(dir.Read(target), precious) << what;
        }
        if (run == kNoTempDir) {
          EXPECT_NE(r.output.find("\nCan't replace '" + shown + "' safely, not written"),
                    std::string::npos) << what << r.output;
        }
        if (run == kFileTooLarge) {
          EXPECT_NE(r.output.find("\nWrite error on '" + shown + "', file removed"),
                    std::string::npos) << what << r.output;
        }
        std::vector<std::string> left = {"a.q", target, "tmp"};
        std::sort(left.begin(), left.end());
        EXPECT_EQ(dir.List(), left) << what;
        EXPECT_TRUE(fs::is_empty(dir.Join("tmp"))) << what;
      }
    }
  }
}

// Where the copy over the old file has no room (a full file system), nothing of it is written:
// the room is reserved before the first byte is copied. The file system is a tmpfs of 256 KiB
// mounted over dir/full in a mount namespace of a helper process (so only as root), which
// holds a 100 KB old file in a directory the run may not write; the new file is 300 KB.
TEST(FrontOutputs, WithoutRoomForTheCopyTheOldFileStaysUntouched) {
  ScratchDir dir;
  Pack(dir, "a.q", {{"name", Letters(15, 300000, 7)}});
  const std::string old(100000, 'P');
  ASSERT_EQ(mkdir(dir.Join("full").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.Join("tmp").c_str(), 0755), 0);
  fs::permissions(dir.Join("tmp"), fs::perms(0777));
  fs::permissions(dir.path(), fs::perms(0755));
  const std::string full = dir.Join("full");
  int output[2];
  ASSERT_EQ(pipe(output), 0);
  std::fflush(nullptr);
  pid_t helper = fork();
  if (helper == 0) {
    close(output[0]);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", full.c_str(), "tmpfs", 0, "size=256k") != 0) {
      _exit(77);
    }
    const std::string target = full + "/_name";
    int fd = open(target.c_str(), O_WRONLY | O_CREAT, 0666);
    if (fd < 0 || write(fd, old.data(), old.size()) != static_cast<ssize_t>(old.size()) ||
        fchmod(fd, 0666) != 0 || close(fd) != 0 || chmod(full.c_str(), 0555) != 0) {
      _exit(78);
    }
    pid_t run = fork();
    if (run == 0) {
      if (chdir(full.c_str()) != 0) _exit(125);
      int none = open("/dev/null", O_RDONLY);
      dup2(none, 0);
      dup2(output[1], 1);
      putenv(const_cast<char*>("TMPDIR=../tmp"));
      ExecQuen({"d", "../a.q"}, true);
    }
    close(output[1]);
    int wstatus = 0;
    if (run < 0 || waitpid(run, &wstatus, 0) != run || !WIFEXITED(wstatus)) _exit(79);
    std::string now(old.size() + 1, '\0');
    fd = open(target.c_str(), O_RDONLY);
    ssize_t got = fd >= 0 ? read(fd, &now[0], now.size()) : -1;
    bool same = got == static_cast<ssize_t>(old.size()) && now.compare(0, old.size(), old) == 0;
    _exit(!same ? 2 : WEXITSTATUS(wstatus) == 1 ? 0 : 3);
  }
  close(output[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(output[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  close(output[0]);
  int wstatus = 0;
  ASSERT_EQ(waitpid(helper, &wstatus, 0), helper);
  ASSERT_TRUE(WIFEXITED(wstatus));
  if (WEXITSTATUS(wstatus) == 77) GTEST_SKIP() << "no mount namespace for a small tmpfs";
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "2: the old file changed, 3: not status 1\n" << text;
  EXPECT_NE(text.find("\nCan't replace '_name' safely, not written"), std::string::npos) << text;
  EXPECT_TRUE(fs::is_empty(dir.Join("tmp")));
}

// An archive in a directory that may be searched and written but not read goes through a
// temporary file beside it like any other: a pack that fails leaves the old archive.
TEST(FrontOutputs, AnArchiveInADirectoryThatCannotBeReadIsStillReplacedByRename) {
  ScratchDir dir;
  ASSERT_EQ(mkdir(dir.Join("sub").c_str(), 0755), 0);
  dir.Write("big", Letters(13, 300000, 7));
  dir.Write("small", "s");
  ASSERT_EQ(RunQuenIn(dir, {"e", "-b1k", "sub/a.q", "small"}).status, 0);
  const std::string old = dir.Read("sub/a.q");
  fs::permissions(dir.Join("sub/a.q"), fs::perms(0666));
  fs::permissions(dir.path(), fs::perms(0755));
  fs::permissions(dir.Join("sub"), fs::perms(0333));
  RunOptions options;
  options.unprivileged = true;
  options.fileSizeLimit = 20000;
  QuenResult failed = RunQuenIn(dir, {"e", "-b1k", "sub/a.q", "big"}, options);
  EXPECT_EQ(dir.Read("sub/a.q"), old);
  options.fileSizeLimit = 0;
  QuenResult packed = RunQuenIn(dir, {"e", "-b1k", "sub/a.q", "small", "small"}, options);
  fs::permissions(dir.Join("sub"), fs::perms(0755));
  EXPECT_EQ(failed.status, 254) << failed.output;
  EXPECT_EQ(packed.status, 0) << packed.output;
  EXPECT_EQ(dir.Read("sub/a.q").substr(0, 10), ArchiveHeader(0x400, 2));
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"big", "small", "sub"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Join("sub")), fs::directory_iterator()), 1);
}

TEST(FrontOutputs, PermissionBitsOfAReplacedFileStayAndANewFileFollowsTheUmask) {
  ScratchDir dir;
  Pack(dir, "a.q", {{"kept", "k"}, {"new", "n"}});
  dir.Write("_kept", "old");
  fs::permissions(dir.Join("_kept"), fs::perms(0640));
  ASSERT_EQ(RunQuenIn(dir, {"d", "a.q"}).status, 0);
  // umask can be read only by setting it, so the old value is put back at once. With a mask of 022
  // the new file should have 0666 & ~022 = 0644.
  mode_t mask = umask(022);
  umask(mask);
  EXPECT_EQ(fs::status(dir.Join("_kept")).permissions(), fs::perms(0640));
  EXPECT_EQ(fs::status(dir.Join("_new")).permissions(), fs::perms(0666 & ~mask));
}

TEST(FrontOutputs, AnArchiveNameThatIsASymlinkIsWrittenThroughToItsTarget) {
  ScratchDir dir;
  ScratchDir elsewhere;
  // The link's target starts as an archive of no entries. Packing through the link must change its
  // count to 1 and keep the link.
  elsewhere.Write("real.q", ArchiveHeader(0x400, 0));
  fs::create_symlink(elsewhere.Join("real.q"), dir.Join("link.q"));
  Pack(dir, "link.q", {{"f", "bytes"}});
  EXPECT_TRUE(IsSymlink(dir.Join("link.q")));
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"f", "link.q"}));
  EXPECT_EQ(elsewhere.List(), std::vector<std::string>{"real.q"});
  // The header takes 10 bytes, followed by the zero marker of a stored entry and the first letter
  // of its name: 12 in all.
  EXPECT_EQ(elsewhere.Read("real.q").substr(0, 12), ArchiveHeader(0x400, 1) + std::string("\0f", 2));
}

TEST(FrontOutputs, AFailedPackLeavesTheOldArchiveAsItWas) {
  ScratchDir dir;
  Pack(dir, "a.q", {{"small", "s"}});
  std::string old = dir.Read("a.q");
  dir.Write("big", Letters(3, 300000, 7));
  RunOptions limited;
  // The limit is passed to this run alone and is far below what "big" packs to, so writing the new
  // archive fails partway and the old one must survive.
  limited.fileSizeLimit = 20000;
  QuenResult r = RunQuenIn(dir, {"e", "-b1k", "a.q", "big"}, limited);
  EXPECT_EQ(r.status, 254);
  EXPECT_EQ(dir.Read("a.q"), old);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.q", "big", "small"}));
}

TEST(FrontSelfReference, TheArchiveIsNeverItsOwnInput) {
  ScratchDir dir;
  Pack(dir, "old.q", {{"f", Letters(4, 2000, 7)}});
  fs::create_hard_link(dir.Join("old.q"), dir.Join("same.q"));
  QuenResult r = RunQuenIn(dir, {"e", "old.q", "f", "old.q", "same.q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("\n'old.q' is the archive being written, not stored"
                          "\n'same.q' is the archive being written, not stored"),
            std::string::npos)
      << r.output;
  std::string archive = dir.Read("old.q");
  EXPECT_EQ(archive.substr(0, 12), ArchiveHeader(0x400000, 3) + std::string("\0f", 2));
  EXPECT_EQ(archive.substr(archive.size() - 2), "\xff\xff");
  // The file the console writes to is never the archive: refused before anything is read.
  ChildOptions toFile;
  toFile.outputFile = dir.Join("out");
  toFile.fileSizeLimit = 1 << 20;  // were "out" read as it grows, the run would never end
  dir.Write("out", ArchiveHeader(0x400, 0));
  QuenChild child(dir, {"e", "/dev/stdout", "f", "out"}, toFile);
  EXPECT_EQ(child.Wait(), 254);
  const std::string out = dir.Read("out");
  EXPECT_EQ(out.substr(0, 10), ArchiveHeader(0x400, 0));
  EXPECT_EQ(AfterBanner(out.substr(10)), "\nThe archive would go to the console's own output");
}

TEST(FrontSelfReference, AnEntryIsNeverUnpackedOverTheArchiveBeingRead) {
  ScratchDir dir;
  Pack(dir, "x.q", {{"a.q", "inner"}, {"b", "bee"}});
  // The archive now bears exactly the name its entry "a.q" unpacks to, '_' included.
  fs::rename(dir.Join("x.q"), dir.Join("_a.q"));
  std::string archive = dir.Read("_a.q");
  QuenResult r = RunQuenIn(dir, {"d", "_a.q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(MaskTimes(WithoutMarks(AfterBanner(r.output))),
            "\n'_a.q' is the archive being read, entry skipped\n>_b: \tNms" + kTotal);
  EXPECT_EQ(dir.Read("_a.q"), archive);
  EXPECT_EQ(dir.Read("_b"), "bee");
}

TEST(FrontNames, BytesATerminalActsOnAreShownEscaped) {
  // Valid UTF-8 text passes unchanged; control bytes, C1 controls and bidirectional marks become
  // \x escapes byte by byte, as does malformed UTF-8 such as the overlong c0 af, the surrogate ed
  // a0 80 and f4 90 80 80 beyond U+10FFFF. A backslash is doubled, so that an escape cannot be
  // confused with a name that contains one.
  const struct {
    std::string name, shown;
  } cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"caf\xc3\xa9/\xe2\x82\xac\xf0\x9f\x98\x80", "caf\xc3\xa9/\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"t\x1b]0;title\x07", "t\\x1b]0;title\\x07"},
      {"\x1b[2J\r\n\t\x7f", "\\x1b[2J\\x0d\\x0a\\x09\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"c1 \xc2\x9b \xc2\x80 \xc2\xa0", "c1 \\xc2\\x9b \\xc2\\x80 \xc2\xa0"},
      {"bidi \xe2\x80\xae \xe2\x81\xa6 \xe2\x80\x8f", "bidi \\xe2\\x80\\xae \\xe2\\x81\\xa6 \\xe2\\x80\\x8f"},
      {"bad \xff \xc3 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80",
       "bad \\xff \\xc3 \\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShownName(c.name.c_str()), c.shown) << c.shown;
}

TEST(FrontNames, MessagesShowStoredAndGivenNamesEscapedAndFilesKeepTheirRealNames) {
  ScratchDir dir;
  std::string name = "t\x1b]0;x\x07\r";
  // The file does not exist yet, which brings out the message for an input that can't be opened;
  // Pack creates it afterwards.
  QuenResult packed = RunQuenIn(dir, {"e", "a.q", name});
  EXPECT_EQ(MaskTimes(AfterBanner(packed.output)),
            "\nblock: 4m, memory: 25122k\nCan't open 't\\x1b]0;x\\x07\\x0d', not stored" + kTotal);
  Pack(dir, "a.q", {{name, "title"}});
  QuenResult r = RunQuenIn(dir, {"d", "a.q"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(MaskTimes(WithoutMarks(AfterBanner(r.output))), "\n>_t\\x1b]0;x\\x07\\x0d: \tNms" + kTotal);
  // Escaping affects only what is printed: the file on disk carries the raw control bytes.
  EXPECT_EQ(dir.Read("_" + name), "title");
}

TEST(FrontInputs, AFileThatChangesWhileItIsReadIsStoredAsReadAndReported) {
  ScratchDir dir;
  // 3000 blocks print 9000 bytes of marks, more than twice what the output pipe holds, so the
  // run stops inside the file until the test reads on.
  dir.Write("grows", Letters(5, 3000 * 1024, 7));
  QuenChild child(dir, {"e", "-b1k", "a.q", "grows"});
  // Waiting for the entry's line makes sure the run has reached this file before the test appends
  // to it.
  ASSERT_TRUE(child.ReadUntil(">grows: "));
  {
    FILE* f = std::fopen(dir.Join("grows").c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs("more", f);
    // Closing flushes the four bytes to the file while the run is still held up; Wait comes only
    // after that.
    std::fclose(f);
  }
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_NE(child.output().find("\n'grows' changed while it was read\nTotal time"), std::string::npos)
      << child.output().substr(child.output().size() - 80);
}

TEST(FrontTrailingBytes, BytesAfterTheLastEntryAreCountedAndReported) {
  ScratchDir dir;
  Pack(dir, "a.q", {{"a", "first"}});
  Pack(dir, "b.q", {{"b", "second"}});
  std::string b = dir.Read("b.q");
  // The header of a.q counts one entry, so the whole of b.q, its own header included, is extra
  // data and its full size is the number reported.
  dir.Write("both.q", dir.Read("a.q") + b);
  QuenResult r = RunQuenIn(dir, {"d", "both.q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(MaskTimes(WithoutMarks(AfterBanner(r.output))),
            "\n>_a: \tNms\nExtra data: " + std::to_string(b.size()) +
                " bytes after the last entry ignored" + kTotal);
  EXPECT_EQ(dir.Read("_a"), "first");
  EXPECT_FALSE(dir.Exists("_b"));
}

}  // namespace
