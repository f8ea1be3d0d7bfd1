// SPDX-License-Identifier: MIT
// When unpacked files reach the disk: the program run under strace (its fsync, syncfs, renameat,
// linkat and console writes recorded in order), checking that a replaced file is flushed before its
// rename, that every new file and every directory of a run is flushed before the last message,
// and what QUEN_SYNC changes; and the writer's pending record without strace. Tests that need
// strace are skipped where it is missing (CI installs it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/durability.h"
#include "support/quen_run.h"

namespace {

bool HaveStrace() { return std::system("strace -V >/dev/null 2>&1") == 0; }

bool StartsWith(const std::string& text, const char* start) {
  return text.compare(0, std::strlen(start), start) == 0;
}

// The text between the next open and close at or after *at (which moves past close).
std::string Between(const std::string& text, char open, char close, size_t* at) {
  size_t begin = text.find(open, *at);
  size_t end = begin == std::string::npos ? begin : text.find(close, begin + 1);
  if (end == std::string::npos) {
    *at = text.size();
    return "";
  }
  *at = end + 1;
  return text.substr(begin + 1, end - begin - 1);
}

// One recorded call, in the order the program made them.
struct Call {
  std::string kind;  // "fsync", "syncfs", "rename", "total" (the "Total time" line)
  std::string path;  // fsync, syncfs: the descriptor's path; rename: the new path
  std::string from;  // rename: the old path, or for a file linked from a descriptor (a file
                     // made without a name) that descriptor's path, as its fsyncs show it
};

struct Traced {
  std::vector<Call> calls;
  std::string output;
  int status = -1;
};

// Runs quen with args in dir under strace, with the environment entries env.
Traced RunTraced(const ScratchDir& dir, const std::string& args, const std::string& env = "") {
  Traced t;
  std::string trace = dir.Join("trace.txt"), out = dir.Join("out.txt");
  // LeakSanitizer cannot run under ptrace; the leak check of a sanitizer build is off here.
  std::string command = "cd '" + dir.path() + "' && env QUEN_THREADS=1 " +
                        "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 " + env +
                        " strace -qq -f -y -s 64 -o '" + trace +
                        "' -e trace=fsync,fdatasync,syncfs,rename,renameat,renameat2,linkat,"
                        "openat,fcntl,write '" +
                        QUEN_BINARY + "' " + args + " </dev/null >'" + out + "' 2>&1";
  int status = std::system(command.c_str());
  t.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream o(out);
  std::stringstream all;
  all << o.rdbuf();
  t.output = all.str();
  std::remove(out.c_str());
  std::ifstream in(trace);
  std::map<std::string, std::string> descriptors;  // what each descriptor returned last names
  for (std::string line; std::getline(in, line);) {
    // The process number, padded with spaces, comes first.
    size_t call = line.find_first_not_of(' ', line.find(' '));
    if (call == std::string::npos) continue;
    std::string rest = line.substr(call);
    bool succeeded = rest.size() >= 3 && rest.compare(rest.size() - 3, 3, "= 0") == 0;
    size_t at = 0;
    size_t result = rest.rfind(") = ");
    if (result != std::string::npos && rest.find('<', result) != std::string::npos) {
      size_t from = result + 4;
      std::string fd = rest.substr(from, rest.find('<', from) - from);
      descriptors[fd] = Between(rest, '<', '>', &from);
    }
    if (StartsWith(rest, "write(1<")) {
      if (rest.find("\"\\nTotal time") != std::string::npos) t.calls.push_back({"total", "", ""});
    } else if (succeeded && (StartsWith(rest, "fsync(") || StartsWith(rest, "fdatasync("))) {
      t.calls.push_back({"fsync", Between(rest, '<', '>', &at), ""});
    } else if (succeeded && StartsWith(rest, "syncfs(")) {
      t.calls.push_back({"syncfs", Between(rest, '<', '>', &at), ""});
    } else if (succeeded && StartsWith(rest, "renameat")) {
      std::string fromDir = Between(rest, '<', '>', &at);
      std::string from = Between(rest, '"', '"', &at);
      std::string toDir = Between(rest, '<', '>', &at);
      std::string to = Between(rest, '"', '"', &at);
      t.calls.push_back({"rename", toDir + "/" + to, fromDir + "/" + from});
    } else if (succeeded && StartsWith(rest, "linkat(")) {
      Between(rest, '<', '>', &at);
      std::string from = Between(rest, '"', '"', &at);
      std::string toDir = Between(rest, '<', '>', &at);
      std::string to = Between(rest, '"', '"', &at);
      const std::string proc = "/proc/self/fd/";
      if (StartsWith(from, proc.c_str())) from = descriptors[from.substr(proc.size())];
      t.calls.push_back({"rename", toDir + "/" + to, from});
    }
  }
  std::remove(trace.c_str());
  return t;
}

// Packs count files f00 .. of a few hundred bytes each into dir/name.
void PackFiles(const ScratchDir& dir, const std::string& name, int count,
               const std::string& prefix = "f") {
  std::vector<std::string> args = {"e", "-b1k", name};
  for (int i = 0; i < count; ++i) {
    char file[32];
    std::snprintf(file, sizeof file, "%s%02d", prefix.c_str(), i);
    dir.Write(file, std::string(200 + 37 * i, static_cast<char>('a' + i % 26)));
    args.push_back(file);
  }
  ASSERT_EQ(RunQuenIn(dir, args).status, 0);
}

size_t IndexOf(const Traced& t, const std::string& kind, size_t from = 0) {
  for (size_t i = from; i < t.calls.size(); ++i) {
    if (t.calls[i].kind == kind) return i;
  }
  return std::string::npos;
}

// What each renamed file got: whether its temporary file was flushed before the rename, and
// whether it (under its final name), its directory or its file system was flushed after its
// rename and before the last message.
struct Fate {
  bool flushedBeforeRename = false;
  bool durableAtEnd = false;
  bool directoryFlushed = false;
  int directoryFlushes = 0;
};

std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::map<std::string, Fate> Fates(const Traced& t) {
  std::map<std::string, Fate> fates;
  size_t total = IndexOf(t, "total");
  for (size_t i = 0; i < t.calls.size() && i < total; ++i) {
    if (t.calls[i].kind != "rename") continue;
    Fate& f = fates[t.calls[i].path];
    for (size_t j = 0; j < i; ++j) {
      if (t.calls[j].kind == "fsync" && t.calls[j].path == t.calls[i].from) {
        f.flushedBeforeRename = true;
      }
    }
    for (size_t j = i + 1; j < total; ++j) {
      const Call& c = t.calls[j];
      // Every file of these tests lies in the scratch directory's file system.
      if (c.kind == "syncfs" ||
          (c.kind == "fsync" && (c.path == t.calls[i].path || c.path == t.calls[i].from))) {
        f.durableAtEnd = true;
      }
      if (c.kind == "syncfs" || (c.kind == "fsync" && c.path == Parent(t.calls[i].path))) {
        f.directoryFlushed = true;
      }
    }
  }
  for (auto& [name, f] : fates) {
    for (size_t j = 0; j < total && j < t.calls.size(); ++j) {
      if (t.calls[j].kind == "fsync" && t.calls[j].path == Parent(name)) ++f.directoryFlushes;
    }
  }
  return fates;
}

// Unpacking with the default mode, with fewer new files than are held (each fsynced at the end)
// and with more (the file system flushed whole): the replaced file is flushed before its rename,
// the new ones not, and every one is durable, directory included, before the last message.
TEST(FrontSync, NewFilesAreFlushedOnceAtTheEndAndReplacedOnesBeforeTheirRename) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  for (int count : {3, 40}) {
    SCOPED_TRACE(count);
    ScratchDir dir;
    PackFiles(dir, "a.q", count);
    dir.Write("_f01", "old contents");
    Traced t = RunTraced(dir, "d a.q");
    ASSERT_EQ(t.status, 0) << t.output;
    ASSERT_NE(IndexOf(t, "total"), std::string::npos) << t.output;
    std::map<std::string, Fate> fates = Fates(t);
    ASSERT_EQ(fates.size(), static_cast<size_t>(count));
    for (const auto& [name, f] : fates) {
      SCOPED_TRACE(name);
      bool replaced = name == dir.Join("_f01");
      EXPECT_EQ(f.flushedBeforeRename, replaced);
      EXPECT_TRUE(f.durableAtEnd || replaced);
      EXPECT_TRUE(f.directoryFlushed);
      EXPECT_LE(f.directoryFlushes, 1);
    }
    EXPECT_EQ(IndexOf(t, "syncfs") != std::string::npos, count > 16);
    EXPECT_EQ(dir.Read("_f01"), std::string(237, 'b'));
  }
}

// Extraction into several directories: each is flushed once, after its files' renames.
TEST(FrontSync, EachDirectoryOfAnExtractionIsFlushedOnce) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  ScratchDir dir;
  for (const char* sub : {"p", "q", "p/r"}) mkdir(dir.Join(sub).c_str(), 0777);
  std::vector<std::string> args = {"e", "-b1k", "a.q"};
  for (const char* name : {"p/1", "q/2", "p/r/3", "p/4", "q/5"}) {
    dir.Write(name, std::string("contents of ") + name);
    args.push_back(name);
  }
  ASSERT_EQ(RunQuenIn(dir, args).status, 0);
  Traced t = RunTraced(dir, "x a.q out");
  ASSERT_EQ(t.status, 0) << t.output;
  std::map<std::string, Fate> fates = Fates(t);
  ASSERT_EQ(fates.size(), 5u);
  for (const auto& [name, f] : fates) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(f.flushedBeforeRename);
    EXPECT_TRUE(f.durableAtEnd);
    EXPECT_TRUE(f.directoryFlushed);
    EXPECT_EQ(f.directoryFlushes, 1);
  }
  EXPECT_EQ(dir.Read("out/p/r/3"), "contents of p/r/3");
}

// QUEN_SYNC: always flushes every file before its rename and its directory after it, never
// flushes nothing; an invalid value is named after the banner and the default holds. The
// console text (times aside), the status and the files are the same in every mode.
TEST(FrontSync, QuenSyncChoosesWhenFilesAreFlushed) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  std::string reference;
  for (const char* env : {"", "QUEN_SYNC=always", "QUEN_SYNC=never", "QUEN_SYNC=sometimes"}) {
    SCOPED_TRACE(env);
    ScratchDir dir;
    PackFiles(dir, "a.q", 20);
    dir.Write("_f03", "old");
    Traced t = RunTraced(dir, "d a.q", env);
    ASSERT_EQ(t.status, 0) << t.output;
    std::string shown = MaskTimes(t.output);
    const std::string warning =
        "\nQUEN_SYNC='sometimes' is neither always nor never; using the default";
    if (std::string(env) == "QUEN_SYNC=sometimes") {
      size_t at = shown.find('\n');
      ASSERT_EQ(shown.compare(at, warning.size(), warning), 0) << shown;
      shown.erase(at, warning.size());
    }
    if (reference.empty()) reference = shown;
    EXPECT_EQ(shown, reference);
    EXPECT_EQ(dir.Read("_f03"), std::string(311, 'd'));
    std::map<std::string, Fate> fates = Fates(t);
    ASSERT_EQ(fates.size(), 20u);
    bool always = std::string(env) == "QUEN_SYNC=always";
    bool never = std::string(env) == "QUEN_SYNC=never";
    if (never) {
      EXPECT_EQ(IndexOf(t, "fsync"), std::string::npos);
      EXPECT_EQ(IndexOf(t, "syncfs"), std::string::npos);
    }
    for (const auto& [name, f] : fates) {
      SCOPED_TRACE(name);
      bool replaced = name == dir.Join("_f03");
      EXPECT_EQ(f.flushedBeforeRename, always || (replaced && !never));
      EXPECT_EQ(f.directoryFlushed, !never);
      if (!never && !always) {
        EXPECT_TRUE(f.durableAtEnd || replaced);
      }
    }
    if (always) {
      EXPECT_EQ(IndexOf(t, "syncfs"), std::string::npos);
    }
  }
}

// A disk that fails to write back (a preloaded library makes fsync and syncfs report an I/O
// error): with fewer new files than are held (each fsynced at the end), with more (their file
// system flushed whole), and with enough for an early flush of it that alone fails (as the
// kernel reports a write-back error once), the run says so before its last line and ends with
// status 1, and the files it wrote stay.
TEST(FrontSync, AFailedFlushIsReportedAtTheEndAndTheFilesStay) {
#ifndef QUEN_FAIL_FLUSH_LIBRARY
  GTEST_SKIP() << "the program cannot preload a library here";
#else
  struct Case {
    int count;
    const char* fails;
  };
  for (const Case& c : {Case{3, "all"}, Case{40, "all"}, Case{150, "first-syncfs"}}) {
    SCOPED_TRACE(c.count);
    ScratchDir dir;
    PackFiles(dir, "a.q", c.count);
    RunOptions options;
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The sanitizers' runtime must otherwise come first among the loaded libraries.
    options.env = {"LD_PRELOAD=" QUEN_FAIL_FLUSH_LIBRARY, "QUEN_THREADS=1",
                   std::string("QUEN_TEST_FAIL_FLUSH=") + c.fails,
                   std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                       (asan != nullptr && *asan != '\0' ? ":" : "") +
                       "verify_asan_link_order=0"};
    QuenResult r = RunQuenIn(dir, {"d", "a.q"}, options);
    EXPECT_EQ(r.status, 1) << r.output;
    const std::string end = "\nCan't flush the written files to disk\nTotal time: Nms\n";
    std::string shown = MaskTimes(r.output);
    ASSERT_GE(shown.size(), end.size()) << shown;
    EXPECT_EQ(shown.substr(shown.size() - end.size()), end);
    EXPECT_EQ(shown.find("Can't flush"), shown.size() - end.size() + 1) << shown;
    for (int i = 0; i < c.count; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "f%02d", i);
      EXPECT_EQ(dir.Read(std::string("_") + name), dir.Read(name));
    }
  }
#endif
}

// The writer's record without a run: a few new files are held for their own fsync, more move
// the whole file system to one flush, replaced files are flushed at once, and FinishSync
// empties the record. The writer's default flushes each file at its commit, as a program that
// writes one file needs.
TEST(Durability, NewFilesAreHeldThenTheirFileSystemTakesOver) {
  ScratchDir dir;
  int dirFd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  ASSERT_EQ(CurrentSyncMode(), SyncMode::kAlways);
  auto make = [&](int i) {
    int fd = openat(dirFd, ("n" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    EXPECT_GE(fd, 0);
    return fd;
  };
  int fd = make(0);
  SyncDirectory first(dirFd);
  EXPECT_TRUE(SyncFileBeforeRename(fd, &first, false));
  SyncDirectoryAfterRename(&first);
  close(fd);
  EXPECT_EQ(PendingSync().files + PendingSync().directories + PendingSync().fileSystems, 0);

  SetSyncMode(SyncMode::kAtEnd);
  for (int i = 1; i <= 17; ++i) {
    fd = make(i);
    SyncDirectory commit(dirFd);
    EXPECT_TRUE(SyncFileBeforeRename(fd, &commit, false));
    close(fd);
    SyncDirectoryAfterRename(&commit);
    SyncPending p = PendingSync();
    if (i <= 16) {
      EXPECT_EQ(p.files, i);
      EXPECT_EQ(p.directories, 1);
      EXPECT_EQ(p.fileSystems, 0);
    } else {
      EXPECT_EQ(p.files, 0);
      EXPECT_EQ(p.directories, 0);
      EXPECT_EQ(p.fileSystems, 1);
    }
  }
  EXPECT_TRUE(FinishSync());
  EXPECT_EQ(PendingSync().fileSystems, 0);
  fd = make(20);
  SyncDirectory last(dirFd);
  EXPECT_TRUE(SyncFileBeforeRename(fd, &last, true));
  close(fd);
  EXPECT_EQ(PendingSync().files, 0);
  SetSyncMode(SyncMode::kAlways);
  close(dirFd);
}

TEST(Durability, ParseSyncModeTakesTheTwoNamesOnly) {
  struct Case {
    const char* text;
    bool valid;
    SyncMode mode;
  };
  const Case cases[] = {{"always", true, SyncMode::kAlways}, {"never", true, SyncMode::kNever},
                        {"", false, SyncMode::kAtEnd},        {"Always", false, SyncMode::kAtEnd},
                        {"never ", false, SyncMode::kAtEnd},  {"1", false, SyncMode::kAtEnd}};
  for (const Case& c : cases) {
    SyncMode mode = SyncMode::kAtEnd;
    EXPECT_EQ(ParseSyncMode(c.text, &mode), c.valid) << c.text;
    EXPECT_EQ(mode, c.mode) << c.text;
  }
}

}  // namespace
