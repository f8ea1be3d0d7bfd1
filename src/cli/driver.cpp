// SPDX-License-Identifier: MIT
// The command-line driver: start-up, the arguments and the "-b" option, packing files into an
// archive block by block, unpacking one or reading it in another mode (t, l, x), and the ending
// with the total time. Relies on the library's encoder and archive writer (quen.h), the entry
// loop of archive.h, the console, and on the safe writer, the input checks, the name escaping
// and the cleanup signals of the console program. The run's state is one Run, made here and
// passed down.
#include "driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive.h"
#include "console.h"
#include "durability.h"
#include "modes.h"
#include "names.h"
#include "output_file.h"
#include "pack_files.h"
#include "signals.h"
#include "status.h"
#include "threads.h"
#include "quen.h"

namespace {

constexpr size_t kArchiveBufferSize = 1 << 18;  // large enough for full-speed I/O, small beside the blocks
constexpr int kDeclined = 1000;  // Pack's result when the user keeps an existing file (status 0)

constexpr int32_t kDefaultBlockSize = QUEN_DEFAULT_BLOCK_SIZE;
constexpr int32_t kMaxBlockSize = QUEN_MAX_BLOCK_SIZE;

// Packing's working set, made once per run and freed when packing is done (the archive's
// stream, which uses the buffer, is closed by then).
struct PackWork {
  PackWork() = default;
  PackWork(const PackWork&) = delete;
  PackWork& operator=(const PackWork&) = delete;
  ~PackWork() {
    quen_writer_free(writer);
    quen_encoder_free(encoder);  // and its workers
    std::free(archiveBuffer);
  }
  uint8_t* archiveBuffer = nullptr;  // the archive stream's buffer
  quen_encoder* encoder = nullptr;
  quen_writer* writer = nullptr;
};

// Looks at the argument after the mode. Returns true when it is an option (and so consumed);
// sets *blockSize to the option's value or the default.
bool ReadBlockOption(const char* arg, int32_t* blockSize) {
  *blockSize = kDefaultBlockSize;
  if (arg[0] != '-') return false;
  if (arg[1] != 'b') {
    std::fputs("\nInvalid flag", stdout);
    return true;
  }
  const char* p = arg + 2;
  uint64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // Past the largest block size the value stays out of range whatever its unit, so it
    // stops growing there and never overflows.
    if (value <= static_cast<uint64_t>(kMaxBlockSize)) value = value * 10 + (*p - '0');
  }
  uint64_t product = value * (*p == 'm' ? 0x100000u : 0x400u);
  if (product == 0 || product > static_cast<uint64_t>(kMaxBlockSize)) {
    std::fputs("\nInvalid range, assuming default", stdout);
  } else {
    *blockSize = static_cast<int32_t>(product);
  }
  return true;
}

// True when packing may write name: it does not exist, is a FIFO or a socket (written directly,
// never read), is an archive, or the user said "y". The name is opened without waiting (a FIFO's
// open would wait for a writer) and read without waiting (an empty pipe or a terminal gives no
// bytes).
bool MayOverwrite(const char* name) {
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return true;
  struct stat info;
  if (fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))) {
    close(fd);
    return true;
  }
  uint8_t bytes[5];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = read(fd, bytes + got, sizeof bytes - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (quen_is_archive(bytes, got)) return true;
  std::printf("\nFile '%s' already exists but is not an archive.", ShownName(name).c_str());
  std::fputs("\nAre you sure want to rewrite it?[y|n] ", stdout);
  return std::getchar() == 'y';
}

// True when name is the file, pipe or terminal the console's own text goes to (standard
// output). A device that keeps nothing, such as /dev/null, takes both without harm.
bool IsConsoleOutput(const char* name) {
  struct stat target, console;
  return stat(name, &target) == 0 && fstat(STDOUT_FILENO, &console) == 0 &&
         SameFile(target, console) && (!S_ISCHR(console.st_mode) || isatty(STDOUT_FILENO));
}

// The fatal end of a run whose archive could not replace the existing file safely.
[[noreturn]] void FailNotReplaced(const char* archiveName) {
  std::string shown = ShownName(archiveName);
  std::string message(std::strlen(kNotReplaced) + shown.size(), '\0');
  std::snprintf(&message[0], message.size(), kNotReplaced, shown.c_str());
  FatalError(message.c_str(), kStatusFatal);
}

// Ends a run whose archive could not be written in full: removes what this run wrote of it (an
// archive it replaces stays as it was) and ends through FatalError.
[[noreturn]] void FailArchive(OutputFile* archive, const char* message) {
  DiscardOutput(archive);
  FatalError(message, kStatusFatal);
}

// The message for a block size whose one-thread need passes the cap.
[[noreturn]] void FailMemoryLimit(uint64_t need) {
  char message[96];
  std::snprintf(message, sizeof message, kOverMemoryLimit,
                static_cast<unsigned long long>((need + 1023) >> 10));
  FatalError(message, kStatusFatal);
}

// Packing mode on run's settings. Returns the exit code, or kDeclined.
int Pack(const Run& run, int argc, char** argv) {
  int32_t blockSize = kDefaultBlockSize;
  int next = ReadBlockOption(argv[2], &blockSize) ? 3 : 2;
  if (next >= argc) FatalError(kUsageText, kStatusUsage);
  const char* archiveName = argv[next];
  int files = argc - next - 1;
  if (files > kMaxFiles) FatalError("\nToo many files: an archive holds at most 255", kStatusUsage);
  const uint64_t memoryLimit = run.settings.memoryLimit;
  // The working memory of one thread, weighed before anything is made or allocated.
  // With workers, the first counts what they share (the coded bytes of later files held for their
  // turn among it), every further one the same as the second.
  const uint32_t size = static_cast<uint32_t>(blockSize);
  const size_t alone = quen_encoder_memory_threads(size, 0);
  const size_t first = quen_encoder_memory_threads(size, 1) - alone;
  const size_t worker = quen_encoder_memory_threads(size, 2) - alone - first;
  if (memoryLimit != 0 && alone + kArchiveBufferSize > memoryLimit) {
    FailMemoryLimit(alone + kArchiveBufferSize);
  }
  // Console text in the archive's stream would make it unreadable.
  if (IsConsoleOutput(archiveName)) {
    FatalError("\nThe archive would go to the console's own output", kStatusFatal);
  }
  if (!MayOverwrite(archiveName)) return kDeclined;
  OutputFile output;
  if (!OpenOutputPath(archiveName, &output)) {
    if (output.refused) FailNotReplaced(archiveName);
    FatalError("\nCan't open output", kStatusFatal);
  }
  FILE* archive = output.stream;
  PackWork work;
  work.archiveBuffer = static_cast<uint8_t*>(std::malloc(kArchiveBufferSize));
  work.encoder = quen_encoder_create(nullptr);
  if (work.archiveBuffer == nullptr || work.encoder == nullptr) {
    FailArchive(&output, "\nNot enough memory");
  }
  quen_encoder* encoder = work.encoder;
  quen_encoder_set_param(encoder, QUEN_PARAM_BLOCK_SIZE, static_cast<uint64_t>(blockSize));
  // Workers beside the encoder as far as memory and the cap allow; one thread codes on this one.
  const int32_t threads = ThreadsWithinMemory(
      run.settings.threads, alone + first - worker + kArchiveBufferSize, worker, memoryLimit);
  quen_encoder_set_param(encoder, QUEN_PARAM_THREADS, WorkerThreads(threads));
  if (quen_encoder_prepare(encoder) != QUEN_OK ||
      (work.writer = quen_writer_create(encoder, static_cast<unsigned>(files))) == nullptr) {
    FailArchive(&output, "\nNot enough memory");
  }
  quen_encoder_set_progress(encoder, PrintMark, nullptr);
  std::setvbuf(archive, reinterpret_cast<char*>(work.archiveBuffer), _IOFBF, kArchiveBufferSize);
  std::printf("\nblock: %lum, memory: %luk", static_cast<unsigned long>(blockSize >> 20),
              static_cast<unsigned long>(MemoryFigure(blockSize) >> 10));
  int result = PackFiles(run.clock, work.writer, encoder, output, argv + next + 1, files);
  const char* failed = "\nCan't write output, incomplete archive removed";
  if (output.kind == OutputKind::kDirect && !output.regular) failed = "\nCan't write output";
  if (std::ferror(archive) != 0) FailArchive(&output, failed);
  if (!CommitOutput(&output)) {
    if (output.refused) FailNotReplaced(archiveName);
    FatalError(failed, kStatusFatal);
  }
  return result;
}

// Unpacking (action null), or another mode that reads an archive, on run's settings. Returns
// the exit code. The archive is read through its descriptor (archive.cpp), never through the
// stream's own buffer, which is therefore never filled.
int Unpack(const Run& run, const char* archiveName, EntryAction* action) {
  FILE* archive = std::fopen(archiveName, "rb");
  if (archive == nullptr) FatalError("\nCan't open input", kStatusFatal);
  std::string fatal;
  int result = action != nullptr ? ReadArchive(run, archive, *action, &fatal)
                                 : UnpackEntries(run, archive, &fatal);
  std::fclose(archive);
  if (!fatal.empty()) FatalError(fatal.c_str(), kStatusFatal);
  return result;
}

// The run's sync mode: QUEN_SYNC when it is "always" or "never"; else new files are flushed
// together at the run's end, after a message when it is set to anything else.
SyncMode RequestedSyncMode() {
  const char* text = std::getenv("QUEN_SYNC");
  SyncMode mode = SyncMode::kAtEnd;
  if (text != nullptr && !ParseSyncMode(text, &mode)) {
    std::printf("\nQUEN_SYNC='%s' is neither always nor never; using the default",
                ShownName(text).c_str());
  }
  return mode;
}

}  // namespace

int UnpackArchive(FILE* archive, const RunSettings& settings) {
  Run run;
  run.settings = settings;
  std::string fatal;
  int result = UnpackEntries(run, archive, &fatal);
  std::fputs(fatal.c_str(), stdout);
  return result;
}

int QuenMain(int argc, char** argv) {
  Run run;
  InstallCleanupHandlers();
  // A write past the file size limit fails with EFBIG, on whichever thread it is made, and is
  // reported as any other write error; the signal would end the run on one thread only.
  std::signal(SIGXFSZ, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::printf("quen %s\tblock-sorting file archiver, no warranty", quen_version_string());
  if (argc < 3) FatalError(kUsageText, kStatusUsage);
  run.settings.threads = RequestedThreads();
  run.settings.memoryLimit = RequestedMemoryLimit();
  SetSyncMode(RequestedSyncMode());
  int result = kStatusOk;
  if (argv[1][0] == 'e') {
    result = Pack(run, argc, argv);
    if (result == kDeclined) return kStatusOk;
  } else if (argv[1][0] == 'd') {
    result = Unpack(run, argv[2], nullptr);
  } else if (std::unique_ptr<EntryAction> mode = ReadModeAction(argv[1][0], argc, argv)) {
    result = Unpack(run, argv[2], mode.get());
  }
  // Status 0 means every file written is on disk.
  if (!FinishSync()) {
    std::fputs("\nCan't flush the written files to disk", stdout);
    if (result >= 0) result |= kStatusPartial;
  }
  std::printf("\nTotal time: %lums\n", static_cast<unsigned long>(run.clock.Read()));
  return result;
}
