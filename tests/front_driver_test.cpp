// SPDX-License-Identifier: MIT
// The command line of the real quen program: banner, usage, the "-b" option, the overwrite
// question, unrecognised modes, and the fatal errors with their exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "quen.h"
#include "support/quen_run.h"
#include "support/sanitizers.h"

namespace {

// Starts the program with chosen arguments, input and resource limits, then checks exit status,
// output after the banner and the files left behind. Successful runs have their times masked and
// end with the total time line; fatal errors end with their message, so those outputs are compared
// unmasked. Expected text is assembled from the constants here and MemoryLine, in the order the
// program prints it. Fresh scratch directories keep the cases apart, which lets an empty listing
// prove that nothing was created.
const std::string kUsage =
    "\nCall format:\nquen {e|d} [-bSize] <arch> [<file1> ...]\nDefault: -b4m or -b4096k";
const std::string kInvalidRange = "\nInvalid range, assuming default";
const std::string kTotal = "\nTotal time: Nms\n";

// Computes the line expected for a block size in bytes: six times the block plus 559837 fixed
// bytes, both figures rounded down. For 0x2000 that is 49152 + 559837 = 608989 bytes, printed as
// 594k, and the block itself shows as 0m because it is below 1 MiB.
std::string MemoryLine(uint64_t size) {
  uint64_t figure = 6 * size + 4005 + 555832;
  return "\nblock: " + std::to_string(size >> 20) + "m, memory: " + std::to_string(figure >> 10) +
         "k";
}

constexpr bool kSanitized = kAddressSanitizer;

// Makes allocations above about 600 MiB fail in the child, with or without the sanitizers.
RunOptions LowMemory() {
  RunOptions options;
  if (kSanitized) {
    // AddressSanitizer reserves a vast address range for its shadow memory, so limiting the
    // address space would stop the child before it ran. Its own allocation cap is used instead,
    // and allocator_may_return_null makes a refused request return null, not abort, so that the
    // program's own error path runs.
    options.env.push_back("ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=600");
  } else {
    options.addressSpaceLimit = 600ull << 20;
  }
  return options;
}

TEST(FrontCommandLine, BannerIsNameVersionTabNoticeWithoutNewline) {
  QuenResult r = RunQuen({"z", "y"});
  // "quen", the library's version, a tab, a notice of its own, and the next message's newline.
  std::string banner = r.output.substr(0, r.output.find('\n'));
  size_t tab = banner.find('\t');
  ASSERT_NE(tab, std::string::npos) << r.output;
  EXPECT_EQ(banner.substr(0, tab), std::string("quen ") + quen_version_string());
  EXPECT_LT(tab + 1, banner.size());
  EXPECT_EQ(MaskTimes(AfterBanner(r.output)), kTotal);
}

// The cases show the order of the checks: an option is judged before the archive name is looked
// for, so a bad option prints its own message first and the usage text after it.
TEST(FrontCommandLine, MissingArgumentsGiveTheUsageTextAndStatus255) {
  const struct {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{}, kUsage},
      {{"e"}, kUsage},
      {{"d"}, kUsage},
      // The mode and an option pass the argument count but leave no archive name.
      {{"e", "-b8k"}, kUsage},
      {{"e", "-x"}, "\nInvalid flag" + kUsage},
      {{"e", "-b0k"}, kInvalidRange + kUsage},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    QuenResult r = RunQuenIn(dir, c.args);
    std::string line = c.args.empty() ? "" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(r.status, 255) << line;
    EXPECT_EQ(AfterBanner(r.output), c.expected) << line;
    // No archive may have been created by the time the usage error ends the run.
    EXPECT_TRUE(dir.List().empty()) << line;
  }
}

TEST(FrontFatal, FatalErrorsWaitForAKeyAndTheOverwriteQuestionForItsAnswer) {
  ScratchDir dir;
  QuenResult r;
  EXPECT_TRUE(QuenWaitsForInput(dir, {"e"}, 300, &r));
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(AfterBanner(r.output), kUsage);
  EXPECT_TRUE(QuenWaitsForInput(dir, {"d", "missing.q"}, 300, &r));
  EXPECT_EQ(r.status, 254);
  dir.Write("t", "text");
  // Here t is named as the archive. It exists and holds plain text, so the overwrite question is
  // asked, and the unchanged contents afterwards show that it was declined.
  EXPECT_TRUE(QuenWaitsForInput(dir, {"e", "t"}, 300, &r));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.Read("t"), "text");
  // Runs that need no answer do not wait.
  EXPECT_FALSE(QuenWaitsForInput(dir, {"e", "a.q"}, 1000, &r));
  EXPECT_EQ(r.status, 0);
}

// The number counts KiB unless a lower-case m follows it directly; other suffixes, even a capital
// M, are ignored, as is text after the m. Sizes from 1 KiB to 256 MiB are accepted, so 262144k
// passes and 262145k does not. Anything else falls back to 4 MiB with a message.
TEST(FrontCommandLine, BlockOptionSetsTheHeaderAndMemoryLine) {
  const uint32_t kDefault = 0x400000;
  const struct {
    const char* option;
    uint32_t size;  // block size that must be used
    bool invalid;   // prints the invalid-range message
  } cases[] = {
      {"-b", kDefault, true},
      {"-bm", kDefault, true},
      {"-b0k", kDefault, true},
      {"-b0m", kDefault, true},
      {"-b256m", 0x10000000, false},
      {"-b257m", kDefault, true},
      {"-b8", 0x2000, false},
      {"-b8k", 0x2000, false},
      {"-b8M", 0x2000, false},
      {"-b8x", 0x2000, false},
      {"-b8m", 0x800000, false},
      {"-b8mjunk", 0x800000, false},
      {"-b1k", 0x400, false},
      {"-b262144k", 0x10000000, false},
      {"-b262145k", kDefault, true},
      // 4194305 KiB is 1 KiB more than 2^32 bytes.
      {"-b4194305k", kDefault, true},
      {"-b4294967297", kDefault, true},  // 1 KiB when the count is cut to 32 bits
      {"-b99999999999999999999999999m", kDefault, true},
      {"-b512k", 0x80000, false},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    QuenResult r = RunQuenIn(dir, {"e", c.option, "a.q"});
    // A bad size is no failure: the run goes on with the default and still ends with 0.
    EXPECT_EQ(r.status, 0) << c.option;
    // With no files named, the archive is the 10-byte header alone, so this comparison covers
    // every byte of it.
    EXPECT_EQ(dir.Read("a.q"), ArchiveHeader(c.size, 0)) << c.option;
    EXPECT_EQ(MaskTimes(AfterBanner(r.output)),
              (c.invalid ? kInvalidRange : "") + MemoryLine(c.size) + kTotal)
        << c.option;
  }
}

// The figures are written out as literals, so they check the program without going through the
// formula in MemoryLine. For 512k: 6 * 524288 + 559837 = 3705565 bytes, which is 3618k.
TEST(FrontCommandLine, MemoryLineFigures) {
  const struct {
    const char* option;
    const char* line;
  } cases[] = {
      {"-b4m", "\nblock: 4m, memory: 25122k"},
      {"-b256m", "\nblock: 256m, memory: 1573410k"},
      {"-b512k", "\nblock: 0m, memory: 3618k"},
  };
  for (const auto& c : cases) {
    QuenResult r = RunQuen({"e", c.option, "a.q"});
    EXPECT_EQ(MaskTimes(AfterBanner(r.output)), c.line + kTotal) << c.option;
  }
}

// The option letter is case-sensitive, so -B8k is just another unknown flag and the block stays at
// its default of 4 MiB. The listing shows that the flag was not taken for the archive name.
TEST(FrontCommandLine, OtherFlagsAreConsumedAndTheNextArgumentIsTheArchive) {
  for (const char* flag : {"-x", "-", "-B8k"}) {
    ScratchDir dir;
    QuenResult r = RunQuenIn(dir, {"e", flag, "a.q"});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(MaskTimes(AfterBanner(r.output)), "\nInvalid flag" + MemoryLine(0x400000) + kTotal)
        << flag;
    EXPECT_EQ(dir.List(), std::vector<std::string>{"a.q"}) << flag;
    EXPECT_EQ(dir.Read("a.q"), ArchiveHeader(0x400000, 0)) << flag;
  }
}

// After the archive name, -b8k is an ordinary file name. No such file exists, so it leaves one
// 0xFF, the block size stays at the default and the status is 1.
TEST(FrontCommandLine, OptionIsLookedForOnlyRightAfterTheMode) {
  ScratchDir dir;
  QuenResult r = RunQuenIn(dir, {"e", "a.q", "-b8k"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(MaskTimes(AfterBanner(r.output)),
            MemoryLine(0x400000) + "\nCan't open '-b8k', not stored" + kTotal);
  EXPECT_EQ(dir.Read("a.q"), ArchiveHeader(0x400000, 1) + "\xff");
}

TEST(FrontCommandLine, OnlyTheFirstCharacterOfTheModeCounts) {
  ScratchDir dir;
  dir.Write("b", "keep");
  // The e in second place must not start packing: file b stays as it is and no archive appears.
  QuenResult r = RunQuenIn(dir, {"ze", "a.q", "b"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(MaskTimes(AfterBanner(r.output)), kTotal);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"b"});

  r = RunQuenIn(dir, {"encode", "a.q"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.Read("a.q"), ArchiveHeader(0x400000, 0));
  // Unpacking reads the archive made just above and takes no notice of the arguments after its
  // name, not even one shaped like an option.
  r = RunQuenIn(dir, {"decode", "a.q", "ignored", "-b8k"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(MaskTimes(AfterBanner(r.output)), kTotal);  // unpacking prints no memory line
}

// Only the first character of the answer matters, so "yes" rewrites too. A file counts as an
// archive by its five signature bytes alone, whatever follows them; it is then replaced without a
// question, which the last case proves by supplying an "n" that goes unused.
TEST(FrontOverwrite, OnlyLowerCaseYRewritesAFileThatIsNoArchive) {
  const std::string kQuestion =
      "\nFile 'a.q' already exists but is not an archive.\nAre you sure want to rewrite it?[y|n] ";
  const struct {
    std::string old;
    std::string answer;
    bool asked;
    bool rewritten;
  } cases[] = {
      {"plain text", "y", true, true},
      {"plain text", "yes", true, true},
      {"plain text", "Y", true, false},
      {"plain text", "n", true, false},
      {"plain text", "", true, false},  // end of input declines
      {"", "", true, false},
      {"!que", "", true, false},        // shorter than the signature
      {"!quem and more", "", true, false},
      {"!quen", "", false, true},       // the signature alone makes an archive
      {"!quen\x01\x02 old archive body", "n", false, true},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    dir.Write("a.q", c.old);
    RunOptions options;
    options.input = c.answer;
    QuenResult r = RunQuenIn(dir, {"e", "-b8k", "a.q"}, options);
    std::string label = "'" + c.old + "' answered '" + c.answer + "'";
    // Declining is a normal end with status 0, not an error.
    EXPECT_EQ(r.status, 0) << label;
    std::string expected = (c.asked ? kQuestion : "");
    // After a refusal the run stops at the question, with neither a memory line nor a total time.
    if (c.rewritten) expected += MemoryLine(0x2000) + kTotal;
    EXPECT_EQ(MaskTimes(AfterBanner(r.output)), expected) << label;
    EXPECT_EQ(dir.Read("a.q"), c.rewritten ? ArchiveHeader(0x2000, 0) : c.old) << label;
  }
}

// Runs quen with args in dir on the given standard output and error (descriptors of the test)
// and input. The status, or -1 when it was still running after ten seconds (then killed).
int RunOnStreams(const ScratchDir& dir, const std::vector<std::string>& args,
                 const std::string& input, int out, int err) {
  FILE* in = ScratchFile();
  if (in == nullptr) return -2;
  std::fwrite(input.data(), 1, input.size(), in);
  std::fflush(in);
  std::rewind(in);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(125);
    dup2(fileno(in), 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv{const_cast<char*>(QUEN_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(QUEN_BINARY, argv.data());
    _exit(126);
  }
  std::fclose(in);
  int wstatus = 0;
  for (int waited = 0; waitpid(pid, &wstatus, WNOHANG) == 0; waited += 10) {
    if (waited >= 10000) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    usleep(10000);
  }
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// Everything a descriptor gives until its end.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  return text;
}

// Archive names that are not plain files: the overwrite check never waits on them, and an
// archive never goes where the console's own text goes.
TEST(FrontOverwrite, SpecialArchiveNamesAreWrittenWithoutWaitingAndNeverIntoTheConsole) {
  const std::string kConsole = "\nThe archive would go to the console's own output";
  ScratchDir dir;
  dir.Write("a.txt", "some text to pack, some text to pack");
  ASSERT_EQ(RunQuenIn(dir, {"e", "-b1k", "ref.q", "a.txt"}).status, 0);
  const std::string archive = dir.Read("ref.q");
  const std::vector<std::string> pack = {"e", "-b1k", "", "a.txt"};

  {  // A FIFO with a reader: written directly, never opened for reading.
    ASSERT_EQ(mkfifo(dir.Join("ff").c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] {
      int fd = open(dir.Join("ff").c_str(), O_RDONLY);
      if (fd >= 0) got = ReadAll(fd), close(fd);
    });
    int console[2];
    ASSERT_EQ(pipe(console), 0);
    std::vector<std::string> args = pack;
    args[2] = "ff";
    int status = RunOnStreams(dir, args, "", console[1], 2);
    close(console[1]);
    std::string text = ReadAll(console[0]);
    close(console[0]);
    if (status == -1) close(open(dir.Join("ff").c_str(), O_WRONLY | O_NONBLOCK));  // frees the reader
    reader.join();
    EXPECT_EQ(status, 0) << text;
    EXPECT_EQ(got, archive);
  }
  {  // /dev/stdout on a pipe: refused, and the pipe holds only console text.
    int console[2];
    ASSERT_EQ(pipe(console), 0);
    std::vector<std::string> args = pack;
    args[2] = "/dev/stdout";
    int status = RunOnStreams(dir, args, "y", console[1], 2);
    close(console[1]);
    std::string text = ReadAll(console[0]);
    close(console[0]);
    EXPECT_EQ(status, 254);
    EXPECT_EQ(AfterBanner(text), kConsole);
  }
  // Standard output, or standard error, on a file; standard error elsewhere on a second file.
  const struct {
    std::string name;
    bool errorOnOutput;  // standard error is the same file as standard output
    int status;
  } files[] = {
      {"/dev/stdout", false, 254},
      {"out.q", false, 254},          // the same file under its own name
      {"/dev/stderr", true, 254},
      {"/dev/stderr", false, 0},      // written normally
  };
  for (const auto& c : files) {
    dir.Write("out.q", "");
    dir.Write("err.q", ArchiveHeader(0x400, 0));  // an old archive: no question
    int out = open(dir.Join("out.q").c_str(), O_WRONLY | O_APPEND);
    int err = c.errorOnOutput ? out : open(dir.Join("err.q").c_str(), O_WRONLY);
    std::vector<std::string> args = pack;
    args[2] = c.name;
    int status = RunOnStreams(dir, args, "y", out, err);
    close(out);
    if (err != out) close(err);
    std::string what = c.name + (c.errorOnOutput ? " (error on output)" : "");
    EXPECT_EQ(status, c.status) << what;
    if (c.status == 254) {
      EXPECT_EQ(AfterBanner(dir.Read("out.q")), kConsole) << what;
    } else {
      EXPECT_EQ(dir.Read("err.q"), archive) << what;
    }
  }
  {  // /dev/null: checked as ever (it is no archive), then written, also when the console's
     // text goes there too.
    RunOptions yes;
    yes.input = "y";
    QuenResult r = RunQuenIn(dir, {"e", "-b1k", "/dev/null", "a.txt"}, yes);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("\nFile '/dev/null' already exists but is not an archive."),
              std::string::npos) << r.output;
    int null = open("/dev/null", O_WRONLY);
    std::vector<std::string> args = pack;
    args[2] = "/dev/null";
    EXPECT_EQ(RunOnStreams(dir, args, "y", null, null), 0);
    close(null);
  }
  {  // The terminal the console writes to: refused, nothing packed into it.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    std::vector<std::string> args = pack;
    args[2] = "/dev/stdout";
    EXPECT_EQ(RunOnStreams(dir, args, "", terminal, 2), 254);
    close(terminal);
    fcntl(master, F_SETFL, O_NONBLOCK);
    std::string text = ReadAll(master);
    close(master);
    EXPECT_NE(text.find("The archive would go to the console's own output"), std::string::npos)
        << text;
  }
}

// The signature is checked before the block size, and its letters are case-sensitive: "!queN"
// fails even with a valid 4 MiB size behind it. The sizes 0x80000000 and 0xFFFFFFFF would turn
// negative if they were read as signed numbers, and must be refused as too large all the same.
TEST(FrontFatal, ArchiveErrorsEndWithStatus254BeforeWritingAnything) {
  const struct {
    std::vector<std::string> args;
    std::string archive;  // contents of a.q, when it is to exist
    bool exists;
    std::string message;
  } cases[] = {
      {{"e", "no/such/dir/a.q"}, "", false, "\nCan't open output"},
      {{"d", "a.q"}, "", false, "\nCan't open input"},
      {{"d", "a.q"}, "", true, "\nInvalid signature"},
      {{"d", "a.q"}, "!que", true, "\nInvalid signature"},
      {{"d", "a.q"}, "!queN" + std::string("\x00\x00\x40\x00\x00", 5), true, "\nInvalid signature"},
      {{"d", "a.q"}, "!quen", true, "\nInvalid block size"},
      {{"d", "a.q"}, "!quen\x00\x04\x00", true, "\nInvalid block size"},
      {{"d", "a.q"}, ArchiveHeader(0, 0), true, "\nInvalid block size"},
      {{"d", "a.q"}, ArchiveHeader(0x10000001, 0), true, "\nInvalid block size"},
      {{"d", "a.q"}, ArchiveHeader(0x80000000u, 0), true, "\nInvalid block size"},
      {{"d", "a.q"}, ArchiveHeader(0xFFFFFFFFu, 1) + "\xff", true, "\nInvalid block size"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    if (c.exists) dir.Write("a.q", c.archive);
    QuenResult r = RunQuenIn(dir, c.args);
    EXPECT_EQ(r.status, 254) << c.message;
    EXPECT_EQ(AfterBanner(r.output), c.message) << c.message;
    // At most the input archive itself may be there afterwards; a failed open of the output leaves
    // nothing.
    EXPECT_EQ(dir.List().size(), c.exists ? 1u : 0u) << c.message;
  }
}

// Unpacking accepts any size from 1 byte up, although the -b option cannot ask for less than 1
// KiB.
TEST(FrontFatal, HeaderBlockSizesAtTheLimitsAreAccepted) {
  for (uint32_t size : {1u, 0x400u, 0x10000000u}) {
    ScratchDir dir;
    dir.Write("a.q", ArchiveHeader(size, 0));
    QuenResult r = RunQuenIn(dir, {"d", "a.q"});
    EXPECT_EQ(r.status, 0) << size;
    EXPECT_EQ(MaskTimes(AfterBanner(r.output)), kTotal) << size;
  }
}

// 256 names are one more than the count byte of the header can hold.
TEST(FrontFatal, TooManyFileNamesAreRefusedBeforeAnythingIsCreated) {
  ScratchDir dir;
  std::vector<std::string> args = {"e", "a.q"};
  for (int i = 0; i < 256; ++i) args.push_back("f" + std::to_string(i));
  QuenResult r = RunQuenIn(dir, args);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(AfterBanner(r.output), "\nToo many files: an archive holds at most 255");
  EXPECT_TRUE(dir.List().empty());
}

TEST(FrontFatal, WriteErrorsOnTheArchive) {
  // The full device takes the writes but fails them when the buffer is flushed.
  RunOptions yes;
  // Reading /dev/full yields zero bytes, which are no signature, so the overwrite question comes
  // first and needs a "y" to get past it.
  yes.input = "y";
  ScratchDir dir;
  QuenResult r = RunQuenIn(dir, {"e", "/dev/full"}, yes);
  EXPECT_EQ(r.status, 254);
  EXPECT_EQ(AfterBanner(r.output),
            "\nFile '/dev/full' already exists but is not an archive."
            "\nAre you sure want to rewrite it?[y|n] " +
                MemoryLine(0x400000) + "\nCan't write output");

  // A regular archive that could not be written in full is removed.
  RunOptions limited;
  // Six bytes is less than the 10-byte header, so even an archive without files cannot be written
  // in full.
  limited.fileSizeLimit = 6;
  r = RunQuenIn(dir, {"e", "a.q"}, limited);
  EXPECT_EQ(r.status, 254);
  EXPECT_EQ(AfterBanner(r.output),
            MemoryLine(0x400000) + "\nCan't write output, incomplete archive removed");
  EXPECT_TRUE(dir.List().empty());
}

TEST(FrontFatal, FailedAllocationIsReportedWithStatus254) {
  ScratchDir dir;
  // A 256 MiB block needs about 1.5 GiB by the program's own figure, well above the limit of 600
  // MiB.
  QuenResult r = RunQuenIn(dir, {"e", "-b256m", "a.q"}, LowMemory());
  EXPECT_EQ(r.status, 254);
  EXPECT_EQ(AfterBanner(r.output), "\nNot enough memory");
  EXPECT_TRUE(dir.List().empty());  // the archive created for the run is removed

  // An archive without entries is enough here, since the working memory is sized from the block
  // size in the header.
  dir.Write("b.q", ArchiveHeader(0x10000000, 0));
  r = RunQuenIn(dir, {"d", "b.q"}, LowMemory());
  EXPECT_EQ(r.status, 254);
  EXPECT_EQ(AfterBanner(r.output), "\nNot enough memory");
}

}  // namespace
