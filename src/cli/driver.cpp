// The command-line driver: start-up, the arguments and the "-b" option, packing files into an
// archive block by block, unpacking one or reading it in another mode (t, l, x), and the ending
// with the total time. Relies on the archive container and its entry loop, the console and the
// encoder context of lib/context.h, and on the safe writer, the input checks, the name escaping
// and the cleanup signals of the console program.
#include "cli/driver.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/archive.h"
#include "cli/console.h"
#include "cli/modes.h"
#include "cli/names.h"
#include "cli/output_file.h"
#include "cli/pack_files.h"
#include "cli/signals.h"
#include "cli/threads.h"
#include "lib/context.h"
#include "lib/parallel.h"

namespace {

constexpr size_t kArchiveBufferSize = 1 << 18;  // large enough for full-speed I/O, small beside the blocks
constexpr int kDeclined = 1000;  // Pack's result when the user keeps an existing file

uint8_t* archiveBuffer = nullptr;  // the archive stream's buffer, one per run
int32_t blockSize = kDefaultBlockSize;
EncoderContext* encoder = nullptr;  // packing's context, one per run
PackPipeline* pipeline = nullptr;   // packing's workers when the run has more than one thread
int32_t threads = 1;                // the run's thread count (QUEN_THREADS)

// The coder's bytes go to the archive stream; a write error shows in its error flag.
void WriteCoded(void* archive, const uint8_t* bytes, size_t count) {
  std::fwrite(bytes, 1, count, static_cast<FILE*>(archive));
}

// Looks at the argument after the mode. Returns true when it is an option (and so consumed);
// sets blockSize to the option's value or the default.
bool ReadBlockOption(const char* arg) {
  blockSize = kDefaultBlockSize;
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
    blockSize = static_cast<int32_t>(product);
  }
  return true;
}

// True when packing may write name: it does not exist, is an archive, or the user said "y".
bool MayOverwrite(const char* name) {
  FILE* old = std::fopen(name, "rb");
  if (old == nullptr) return true;
  uint8_t bytes[5];
  size_t got = std::fread(bytes, 1, sizeof bytes, old);
  std::fclose(old);
  if (IsSignature(bytes, got)) return true;
  std::printf("\nFile '%s' already exists but is not an archive.", ShownName(name).c_str());
  std::fputs("\nAre you sure want to rewrite it?[y|n] ", stdout);
  return std::getchar() == 'y';
}

// Codes a block of the encoder's text; a broken invariant ends the run as it always has.
void EncodeOrFail(int32_t n) {
  if (EncodeBlock(*encoder, n) != kEncodeOk) FailInternalCheck(*encoder->failure);
}

// Codes the open file in blocks, ending with the block of length 0. True after a read error.
bool EncodeFile(FILE* in) {
  uint8_t* text = EncoderText(*encoder);
  size_t n;
  do {
    n = std::fread(text, 1, static_cast<size_t>(blockSize), in);
    EncodeOrFail(static_cast<int32_t>(n));
  } while (n > 0 && std::ferror(in) == 0);
  // A read error ends the file as its end would, after the bytes read before it.
  if (n > 0) EncodeOrFail(0);
  return std::ferror(in) != 0;
}

// Writes one entry and its coded stream. Returns 0 when stored in full, 1 otherwise.
int PackFile(const OutputFile& archive, const char* name) {
  PackedFile file;
  OpenForPacking(archive, name, &file);
  if (StartPacking(archive.stream, file)) {
    BeginEncodeStream(*encoder);
    file.readError = EncodeFile(file.in);
  }
  return FinishPacking(file);
}

// Ends a run whose archive could not be written in full: removes what this run wrote of it (an
// archive it replaces stays as it was) and ends through FatalError.
[[noreturn]] void FailArchive(OutputFile* archive, const char* message) {
  DiscardOutput(archive);
  FatalError(message, -2);
}

// Packing mode. Returns the exit code, or kDeclined.
int Pack(int argc, char** argv) {
  int next = ReadBlockOption(argv[2]) ? 3 : 2;
  if (next >= argc) FatalError(kUsageText, -1);
  const char* archiveName = argv[next];
  int files = argc - next - 1;
  if (files > kMaxFiles) FatalError("\nToo many files: an archive holds at most 255", -1);
  if (!MayOverwrite(archiveName)) return kDeclined;
  OutputFile output;
  if (!OpenOutputPath(archiveName, &output)) FatalError("\nCan't open output", -2);
  FILE* archive = output.stream;
  archiveBuffer = static_cast<uint8_t*>(std::malloc(kArchiveBufferSize));
  if (archiveBuffer == nullptr || (encoder = CreateEncoder(blockSize)) == nullptr) {
    FailArchive(&output, "\nNot enough memory");
  }
  threads = ThreadsWithinMemory(threads, EncoderContextBytes(blockSize) + kArchiveBufferSize,
                                PackPipelineBytes(blockSize, 1));
  if (threads > 1) pipeline = CreatePackPipeline(blockSize, threads);
  SetEncoderOutput(*encoder, WriteCoded, archive);
  encoder->progress = ConsoleProgress();
  std::setvbuf(archive, reinterpret_cast<char*>(archiveBuffer), _IOFBF, kArchiveBufferSize);
  std::printf("\nblock: %lum, memory: %luk", static_cast<unsigned long>(blockSize >> 20),
              static_cast<unsigned long>(MemoryFigure(blockSize) >> 10));
  WriteHeader(archive, blockSize, static_cast<uint8_t>(files));
  int result = 0;
  if (pipeline != nullptr) {
    result = PackOnWorkers(*pipeline, *encoder, output, argv + next + 1, files);
  }
  for (int i = next + 1; pipeline == nullptr && i < argc && std::ferror(archive) == 0; ++i) {
    result |= PackFile(output, argv[i]);
  }
  const char* failed = "\nCan't write output, incomplete archive removed";
  if (output.kind == OutputKind::kDirect && !output.regular) failed = "\nCan't write output";
  if (std::ferror(archive) != 0) FailArchive(&output, failed);
  if (!CommitOutput(&output)) FatalError(failed, -2);
  return result;
}

// Unpacking (action null), or another mode that reads an archive. Returns the exit code.
int Unpack(const char* archiveName, EntryAction* action) {
  SetUnpackThreads(threads);
  FILE* archive = std::fopen(archiveName, "rb");
  if (archive == nullptr) FatalError("\nCan't open input", -2);
  archiveBuffer = static_cast<uint8_t*>(std::malloc(kArchiveBufferSize));
  if (archiveBuffer == nullptr) FatalError("\nNot enough memory", -2);
  std::setvbuf(archive, reinterpret_cast<char*>(archiveBuffer), _IOFBF, kArchiveBufferSize);
  const char* fatal = nullptr;
  int result =
      action != nullptr ? ReadArchive(archive, *action, &fatal) : UnpackEntries(archive, &fatal);
  std::fclose(archive);
  if (fatal != nullptr) FatalError(fatal, -2);
  return result;
}

}  // namespace

int UnpackArchive(FILE* archive) {
  const char* fatal = nullptr;
  int result = UnpackEntries(archive, &fatal);
  if (fatal != nullptr) std::fputs(fatal, stdout);
  return result;
}

int QuenMain(int argc, char** argv) {
  StartClock();
  InstallCleanupHandlers();
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::fputs("quen 1.0\tblock-sorting file archiver, no warranty", stdout);
  if (argc < 3) FatalError(kUsageText, -1);
  threads = RequestedThreads();
  int result = 0;
  if (argv[1][0] == 'e') {
    result = Pack(argc, argv);
    if (result == kDeclined) return 0;
  } else if (argv[1][0] == 'd') {
    result = Unpack(argv[2], nullptr);
  } else if (std::unique_ptr<EntryAction> mode = ReadModeAction(argv[1][0], argc, argv)) {
    result = Unpack(argv[2], mode.get());
  }
  DestroyPackPipeline(pipeline);
  pipeline = nullptr;
  DestroyEncoder(encoder);
  encoder = nullptr;
  std::free(archiveBuffer);
  archiveBuffer = nullptr;
  std::printf("\nTotal time: %lums\n", static_cast<unsigned long>(ReadClock()));
  return result;
}
