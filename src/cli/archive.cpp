// SPDX-License-Identifier: MIT
// The program's reading of archives: the entry loop of every mode that reads one, with its
// messages, the opening and writing of an entry's output that d and x share, and unpacking into
// "_" files. The library's reader (quen.h) reads the header, the names and the coded streams,
// pulling the archive's bytes through ReadArchiveBytes; unpacked files go through the directory
// walk and the safe writer, and every name printed through ShownName. All state is the run's
// (ReadRun), none at file scope.
#include "archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console.h"
#include "dir_walk.h"
#include "names.h"
#include "output_file.h"
#include "status.h"
#include "threads.h"

const char* const kNotReplaced = "\nCan't replace '%s' safely, not written";
const char* const kOverMemoryLimit = "\nBlock size needs %lluk of memory, over QUEN_MEMORY_LIMIT";
const char* const kNameTooLong = "\nName longer than 198 bytes refused, entry skipped: '%s...'";
const char* const kUnsafeName = "\nUnsafe name refused, entry skipped: '%s'";

ReadRun::~ReadRun() {
  quen_reader_free(reader);
  quen_decoder_free(decoder);
  std::free(outputBuffer);
}

namespace {

constexpr size_t kOutputBufferSize = 1 << 18;
constexpr size_t kInputBufferSize = 1 << 18;  // the reader's own buffer of the archive's bytes

// The reader's read function. A file with a descriptor is read with one read call, which
// returns what a pipe holds without waiting for a whole buffer (as the standard streams fill
// theirs); a stream in memory through fread. A read error ends the archive there.
size_t ReadArchiveBytes(void* opaque, void* dst, size_t capacity) {
  ReadRun& run = *static_cast<ReadRun*>(opaque);
  FILE* file = run.archive;
  int fd = fileno(file);
  size_t got = 0;
  if (fd >= 0) {
    ssize_t n = read(fd, dst, capacity);
    got = n > 0 ? static_cast<size_t>(n) : 0;
  } else {
    got = std::fread(dst, 1, capacity, file);
  }
  // The header's block size names the need of an archive the memory cap refuses.
  size_t keep = std::min(got, sizeof run.headerBytes - run.headerSeen);
  std::memcpy(run.headerBytes + run.headerSeen, dst, keep);
  run.headerSeen += keep;
  return got;
}

// Where the reader puts a block's bytes: the file (null: nowhere) and the count.
struct UnpackedSink {
  FILE* out;
  uint64_t size;
};

int WriteUnpacked(void* opaque, const void* bytes, size_t count) {
  UnpackedSink& sink = *static_cast<UnpackedSink*>(opaque);
  sink.size += count;
  if (sink.out != nullptr) std::fwrite(bytes, 1, count, sink.out);
  return 0;
}

// A broken invariant in the library ends the run as it always has.
[[noreturn]] void FailDecoder(const ReadRun& run) {
  quen_error_detail detail;
  quen_decoder_error_detail(run.decoder, &detail);
  FailInternalCheck(detail);
}

}  // namespace

bool DecodeStream(ReadRun& run, FILE* out, bool walk, StreamCounts* counts) {
  UnpackedSink sink{out, 0};
  int r = quen_reader_pull_data(run.reader, WriteUnpacked, &sink, walk ? 0 : QUEN_PULL_CHECK_ONLY);
  if (r == QUEN_ERROR_INTERNAL) FailDecoder(run);
  if (counts != nullptr) {
    counts->size += sink.size;
    quen_reader_position(run.reader, nullptr, &counts->end);
  }
  return r == QUEN_STREAM_END;
}

void ReportDamage(ReadRun& run, const char* entry) {
  quen_error_detail detail;
  quen_decoder_error_detail(run.decoder, &detail);
  int why = detail.damage != QUEN_DAMAGE_NONE ? detail.damage : QUEN_DAMAGE_TRUNCATED;
  std::printf("\nDamaged archive in '%s': %s", ShownName(entry).c_str(), quen_damage_message(why));
}

namespace {

// True when the file named leaf in dirFd (not followed) is the archive being read.
bool IsTheArchive(const ReadRun& run, int dirFd, const char* leaf) {
  struct stat own, there;
  int fd = fileno(run.archive);  // -1 for an archive in memory
  return fd >= 0 && fstat(fd, &own) == 0 && fstatat(dirFd, leaf, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
         SameFile(own, there);
}

// Opens the output of path below how.baseFd, never through a symbolic link (for x, making the
// directories it needs). False after a message naming the file when it cannot or may not be
// written.
bool OpenEntryOutput(const ReadRun& run, const EntryOutput& how, const char* path,
                     OutputFile* out) {
  std::string shown = ShownName(path);
  WalkOutcome walk = OpenParentDir(how.baseFd, path, how.extract);
  if (walk.result == WalkResult::kSymlink) {
    std::printf("\nPath through a symbolic link refused, entry skipped: '%s'", shown.c_str());
    return false;
  }
  if (how.extract && walk.result == WalkResult::kNotDirectory) {
    std::printf("\n'%s' is not a directory, entry skipped: '%s'",
                ShownName(std::string(path, walk.stopEnd).c_str()).c_str(), shown.c_str());
    return false;
  }
  const char* cannot = "\nCan't create '%s', entry skipped";
  if (walk.result != WalkResult::kOk) {
    std::printf(cannot, shown.c_str());
    return false;
  }
  const char* refusal = nullptr;
  struct stat info;
  if (how.extract && fstatat(walk.dirFd, walk.leaf, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(info.st_mode)) {
    refusal = "\n'%s' is a directory, entry skipped";
  } else if (IsTheArchive(run, walk.dirFd, walk.leaf)) {
    refusal = "\n'%s' is the archive being read, entry skipped";
  }
  if (refusal != nullptr) {
    close(walk.dirFd);
    std::printf(refusal, shown.c_str());
    return false;
  }
  // From here the output owns the directory, and closes it when it fails.
  if (OpenOutputAt(walk.dirFd, walk.leaf, false, out)) return true;
  std::printf(out->refused ? kNotReplaced : cannot, shown.c_str());
  return false;
}

// Writes the entry's stream to the open output, then commits it; see UnpackEntry.
int UnpackOpened(ReadRun& run, OutputFile* out, const char* path) {
  std::setvbuf(out->stream, run.outputBuffer, _IOFBF, kOutputBufferSize);
  uint32_t start = run.run.clock.Read();
  std::printf("\n>%s: ", ShownName(path).c_str());
  if (!DecodeStream(run, out->stream, true)) {
    // Whatever stood under the name before stays as it was.
    DiscardOutput(out);
    ReportDamage(run, path);
    return kStatusDamaged;
  }
  PrintFileTime(run.run.clock, start);
  if (!CommitOutput(out)) {
    std::printf(out->refused ? kNotReplaced : "\nWrite error on '%s', file removed",
                ShownName(path).c_str());
    return kStatusPartial;
  }
  return kStatusOk;
}

}  // namespace

int SkipEntry(ReadRun& run, const EntryOutput& how, const char* refusal, const char* stored) {
  if (refusal != nullptr) std::printf(refusal, ShownName(stored).c_str());
  // The stream is still decoded, so that the next entry is found right behind it; for d its
  // blocks are only checked, not walked back.
  if (DecodeStream(run, nullptr, how.extract)) return kStatusPartial;
  ReportDamage(run, stored);
  return kStatusDamaged;
}

int UnpackEntry(ReadRun& run, const EntryOutput& how, const char* path, const char* stored) {
  OutputFile out;
  if (!OpenEntryOutput(run, how, path, &out)) return SkipEntry(run, how, nullptr, stored);
  return UnpackOpened(run, &out, path);
}

namespace {

// Unpacking into "_"-prefixed files of the working directory. An entry that cannot be created
// is decoded without its inverse walk.
class UnpackAction : public EntryAction {
 public:
  int Stored(ReadRun& run, const StoredEntry& entry) override;
};

int UnpackAction::Stored(ReadRun& run, const StoredEntry& entry) {
  char outName[kMaxNameLength + 2];
  outName[0] = '_';
  char* name = outName + 1;
  std::strcpy(name, entry.name);
  const EntryOutput here;
  if (entry.tooLong) return SkipEntry(run, here, kNameTooLong, name);
  if (HasParentComponent(name)) return SkipEntry(run, here, kUnsafeName, name);
  return UnpackEntry(run, here, outName, name);
}

// Counts the bytes after the last counted entry, those the reader holds and the rest of the
// archive; when there are any, says how many. Returns 1 then (a run that ignored bytes is
// partial), else 0.
int ReportTrailingBytes(ReadRun& run) {
  const void* held = nullptr;
  size_t heldCount = 0;
  quen_reader_unused(run.reader, &held, &heldCount);
  unsigned long long extra = heldCount;
  // Counted a buffer at a time: trailing data may be as large as the archive.
  for (size_t got; (got = ReadArchiveBytes(&run, run.outputBuffer, kOutputBufferSize)) > 0;) {
    extra += got;
  }
  if (extra == 0) return kStatusOk;
  std::printf("\nExtra data: %llu byte%s after the last entry ignored", extra, extra == 1 ? "" : "s");
  return kStatusPartial;
}

}  // namespace

bool HasParentComponent(const char* name) {
  for (const char* p = name; *p != '\0';) {
    const char* end = std::strchr(p, '/');
    size_t length = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    if (length == 2 && p[0] == '.' && p[1] == '.') return true;
    if (end == nullptr) break;
    p = end + 1;
  }
  return false;
}

namespace {

// The decoder and reader, the header read and the decoder set for its block size
// (*blockSize) and the run's settings. False with *fatal set to the message of a fatal error.
bool StartUnpacking(ReadRun& run, bool marks, uint32_t* blockSize, std::string* fatal) {
  const RunSettings& settings = run.run.settings;
  *fatal = "\nNot enough memory";
  run.decoder = quen_decoder_create(nullptr);
  run.reader = run.decoder != nullptr ? quen_reader_create(run.decoder) : nullptr;
  if (run.reader == nullptr ||
      quen_reader_set_source(run.reader, ReadArchiveBytes, &run) != QUEN_OK) {
    return false;
  }
  quen_decoder_set_param(run.decoder, QUEN_PARAM_WIDE_QUEUE, settings.wideQueue ? 1 : 0);
  if (marks) quen_decoder_set_progress(run.decoder, PrintMark, nullptr);
  // The program's own buffer beside the decoder's and the reader's; under a cap the decoder
  // refuses a block size whose buffers would not fit the rest (the reader's buffer counts in its
  // limit), before it allocates them (1: nothing fits).
  const uint64_t limit = settings.memoryLimit;
  const size_t held = kOutputBufferSize + kInputBufferSize;
  const size_t ours = kOutputBufferSize;
  if (limit != 0) {
    quen_decoder_set_param(run.decoder, QUEN_PARAM_MEMORY_LIMIT, limit > ours ? limit - ours : 1);
  }
  switch (quen_reader_pull_header(run.reader, blockSize)) {
    case QUEN_OK: break;
    case QUEN_ERROR_SIGNATURE: *fatal = "\nInvalid signature"; return false;
    case QUEN_ERROR_BLOCK_SIZE: *fatal = "\nInvalid block size"; return false;
    case QUEN_ERROR_MEMORY_LIMIT: {
      uint32_t declared = 0;
      for (int i = 3; i >= 0; --i) declared = declared << 8 | run.headerBytes[5 + i];
      const uint64_t need = quen_decoder_memory(declared) + held;
      char message[96];
      std::snprintf(message, sizeof message, kOverMemoryLimit,
                    static_cast<unsigned long long>((need + 1023) >> 10));
      *fatal = message;
      return false;
    }
    default: return false;
  }
  run.outputBuffer = static_cast<char*>(std::malloc(kOutputBufferSize));
  if (run.outputBuffer == nullptr) return false;
  // Worker threads walk blocks back while this one decodes the next, each with a set of block
  // buffers of its own, as far as memory allows.
  const size_t alone = quen_decoder_memory_threads(*blockSize, 0);
  const size_t walker = quen_decoder_memory_threads(*blockSize, 1) - alone;
  int32_t threads = 1;
  if (settings.threads > 1) {
    threads = ThreadsWithinMemory(settings.threads, alone + held, walker, limit);
  }
  quen_decoder_set_param(run.decoder, QUEN_PARAM_THREADS, WorkerThreads(threads));
  fatal->clear();
  return true;
}

// An archive that ends early, or whose entry loop cannot go on: its message and result.
int ReportUnreadEntry(const ReadRun& run, int code, const quen_entry& e) {
  if (code == QUEN_ERROR_INTERNAL) FailDecoder(run);
  if (code == QUEN_ERROR_INCOMPLETE && e.index == 0) {
    std::printf("\nIncomplete archive: it ends before its file count");
    return kStatusPartial;
  }
  if (code == QUEN_ERROR_INCOMPLETE) {
    std::printf("\nIncomplete archive: it ends before entry %d of %d", static_cast<int>(e.index),
                static_cast<int>(e.count));
    return kStatusPartial;
  }
  if (code == QUEN_ERROR_NAME_UNENDED) {
    std::printf("\nDamaged archive: the name of entry %d has no end", static_cast<int>(e.index));
  }
  return kStatusDamaged;
}

int ReadEntries(ReadRun& run, EntryAction& action) {
  int result = kStatusOk;
  for (;;) {
    quen_entry e;
    const int code = quen_reader_pull_entry(run.reader, &e);
    if (code == QUEN_STREAM_END || code == QUEN_ERROR_TRAILING_BYTES) {
      // Every counted entry was read whole.
      action.Finish();
      return code == QUEN_STREAM_END ? result : result | ReportTrailingBytes(run);
    }
    if (code != QUEN_OK) {
      const int r = ReportUnreadEntry(run, code, e);
      return r < 0 ? r : result | r;
    }
    if (e.marker == 0xFF) {
      action.NotStored();
      continue;
    }
    uint64_t start = 0;
    quen_reader_position(run.reader, &start, nullptr);
    const int r = action.Stored(run, StoredEntry{static_cast<int32_t>(e.index), e.name,
                                                 e.name_too_long != 0, start});
    if (r < 0) return r;
    result |= r;
  }
}

}  // namespace

int ReadArchive(const Run& run, FILE* archive, EntryAction& action, std::string* fatal) {
  ReadRun reading(run, archive);
  uint32_t blockSize = 0;
  if (!StartUnpacking(reading, action.ShowsMarks(), &blockSize, fatal)) return kStatusFatal;
  if (const char* refused = action.Begin(static_cast<int32_t>(blockSize))) {
    *fatal = refused;
    return kStatusFatal;
  }
  return ReadEntries(reading, action);
}

int UnpackEntries(const Run& run, FILE* archive, std::string* fatal) {
  UnpackAction unpack;
  return ReadArchive(run, archive, unpack, fatal);
}
