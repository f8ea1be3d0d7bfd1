// SPDX-License-Identifier: MIT
// The program's reading of archives: the entry loop of every mode that reads one, with its
// messages, and unpacking into "_" files. The library's reader (quen.h) reads the header, the
// names and the coded streams, pulling the archive's bytes through ReadArchiveBytes; unpacked
// files go through the directory walk and the safe writer, and every name printed through
// ShownName.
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
#include "threads.h"

const char* const kNotReplaced = "\nCan't replace '%s' safely, not written";
const char* const kOverMemoryLimit = "\nBlock size needs %lluk of memory, over QUEN_MEMORY_LIMIT";

namespace {

constexpr size_t kOutputBufferSize = 1 << 18;
constexpr size_t kInputBufferSize = 1 << 18;  // the reader's own buffer of the archive's bytes

char* outputBuffer = nullptr;  // the buffer of every unpacked file of a run, one at a time
quen_decoder* decoder = nullptr;  // unpacking's decoder and reader, one per run
quen_reader* reader = nullptr;
FILE* archiveFile = nullptr;      // the archive being read
bool wideQueueAllowed = true;
int32_t unpackThreads = 1;
uint64_t unpackLimit = 0;         // the memory cap (0: none) and what the caller holds of it
size_t unpackReserved = 0;
uint8_t headerBytes[10];          // the archive's first bytes, as they were read
size_t headerSeen = 0;
char limitMessage[96];            // the message for a block size over the cap

// The reader's read function. A file with a descriptor is read with one read call, which
// returns what a pipe holds without waiting for a whole buffer (as the standard streams fill
// theirs); a stream in memory through fread. A read error ends the archive there.
size_t ReadArchiveBytes(void* opaque, void* dst, size_t capacity) {
  FILE* file = static_cast<FILE*>(opaque);
  int fd = fileno(file);
  size_t got = 0;
  if (fd >= 0) {
    ssize_t n = read(fd, dst, capacity);
    got = n > 0 ? static_cast<size_t>(n) : 0;
  } else {
    got = std::fread(dst, 1, capacity, file);
  }
  // The header's block size names the need of an archive the memory cap refuses.
  size_t keep = std::min(got, sizeof headerBytes - headerSeen);
  std::memcpy(headerBytes + headerSeen, dst, keep);
  headerSeen += keep;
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
[[noreturn]] void FailDecoder() {
  quen_error_detail detail;
  quen_decoder_error_detail(decoder, &detail);
  FailInternalCheck(detail);
}

}  // namespace

bool DecodeStream(FILE* out, bool walk, StreamCounts* counts) {
  UnpackedSink sink{out, 0};
  int r = quen_reader_pull_data(reader, WriteUnpacked, &sink, walk ? 0 : QUEN_PULL_CHECK_ONLY);
  if (r == QUEN_ERROR_INTERNAL) FailDecoder();
  if (counts != nullptr) {
    counts->size += sink.size;
    quen_reader_position(reader, nullptr, &counts->end);
  }
  return r == QUEN_STREAM_END;
}

void ReportDamage(const char* entry) {
  quen_error_detail detail;
  quen_decoder_error_detail(decoder, &detail);
  int why = detail.damage != QUEN_DAMAGE_NONE ? detail.damage : QUEN_DAMAGE_TRUNCATED;
  std::printf("\nDamaged archive in '%s': %s", ShownName(entry).c_str(), quen_damage_message(why));
}

bool IsTheArchive(int dirFd, const char* leaf) {
  struct stat own, there;
  int fd = fileno(archiveFile);  // -1 for an archive in memory
  return fd >= 0 && fstat(fd, &own) == 0 && fstatat(dirFd, leaf, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
         SameFile(own, there);
}

namespace {

// Opens the output of an entry below the working directory, never through a symbolic link.
// False after a message naming the file when it cannot or may not be written.
bool OpenEntryOutput(const char* outName, OutputFile* out) {
  std::string shown = ShownName(outName);
  WalkOutcome walk = OpenParentDir(AT_FDCWD, outName, false);
  if (walk.result == WalkResult::kSymlink) {
    std::printf("\nPath through a symbolic link refused, entry skipped: '%s'", shown.c_str());
    return false;
  }
  if (walk.result == WalkResult::kOk && IsTheArchive(walk.dirFd, walk.leaf)) {
    close(walk.dirFd);
    std::printf("\n'%s' is the archive being read, entry skipped", shown.c_str());
    return false;
  }
  if (walk.result != WalkResult::kOk || !OpenOutputAt(walk.dirFd, walk.leaf, false, out)) {
    std::printf(out->refused ? kNotReplaced : "\nCan't create '%s', entry skipped", shown.c_str());
    return false;
  }
  return true;
}

// Unpacking into "_"-prefixed files of the working directory. An entry that cannot be created
// is decoded without its inverse walk.
class UnpackAction : public EntryAction {
 public:
  int Stored(const StoredEntry& entry) override;
};

int UnpackAction::Stored(const StoredEntry& entry) {
  char outName[kMaxNameLength + 2];
  outName[0] = '_';
  char* name = outName + 1;
  std::strcpy(name, entry.name);
  const char* refusal = nullptr;
  if (entry.tooLong) {
    refusal = "\nName longer than 198 bytes refused, entry skipped: '%s...'";
  } else if (HasParentComponent(name)) {
    refusal = "\nUnsafe name refused, entry skipped: '%s'";
  }
  OutputFile out;
  bool open = false;
  if (refusal != nullptr) {
    std::printf(refusal, ShownName(name).c_str());
  } else {
    open = OpenEntryOutput(outName, &out);
  }
  if (!open) {
    // The stream is still decoded, so that the next entry is found right behind it.
    if (!DecodeStream(nullptr, false)) {
      ReportDamage(name);
      return -3;
    }
    return 1;
  }
  return UnpackOpened(&out, outName);
}

// Counts the bytes after the last counted entry, those the reader holds and the rest of the
// archive; when there are any, says how many. Returns 1 then (a run that ignored bytes is
// partial), else 0.
int ReportTrailingBytes() {
  const void* held = nullptr;
  size_t heldCount = 0;
  quen_reader_unused(reader, &held, &heldCount);
  unsigned long long extra = heldCount;
  // Counted a buffer at a time: trailing data may be as large as the archive.
  for (size_t got; (got = ReadArchiveBytes(archiveFile, outputBuffer, kOutputBufferSize)) > 0;) {
    extra += got;
  }
  if (extra == 0) return 0;
  std::printf("\nExtra data: %llu byte%s after the last entry ignored", extra, extra == 1 ? "" : "s");
  return 1;
}

}  // namespace

void SetWideQueue(bool wide) { wideQueueAllowed = wide; }

void SetUnpackThreads(int32_t threads) { unpackThreads = threads; }

void SetUnpackMemoryLimit(uint64_t limit, size_t reserved) {
  unpackLimit = limit;
  unpackReserved = reserved;
}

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
// (*blockSize). Returns nullptr, or the message of a fatal error.
const char* StartUnpacking(FILE* archive, bool marks, uint32_t* blockSize) {
  archiveFile = archive;
  headerSeen = 0;
  decoder = quen_decoder_create(nullptr);
  reader = decoder != nullptr ? quen_reader_create(decoder) : nullptr;
  if (reader == nullptr || quen_reader_set_source(reader, ReadArchiveBytes, archive) != QUEN_OK) {
    return "\nNot enough memory";
  }
  quen_decoder_set_param(decoder, QUEN_PARAM_WIDE_QUEUE, wideQueueAllowed ? 1 : 0);
  if (marks) quen_decoder_set_progress(decoder, PrintMark, nullptr);
  // The program's own buffers beside the decoder's and the reader's; under a cap the decoder
  // refuses a block size whose buffers would not fit the rest (the reader's buffer counts in its
  // limit), before it allocates them (1: nothing fits).
  const size_t held = unpackReserved + kOutputBufferSize + kInputBufferSize;
  const size_t ours = unpackReserved + kOutputBufferSize;
  if (unpackLimit != 0) {
    quen_decoder_set_param(decoder, QUEN_PARAM_MEMORY_LIMIT,
                           unpackLimit > ours ? unpackLimit - ours : 1);
  }
  switch (quen_reader_pull_header(reader, blockSize)) {
    case QUEN_OK: break;
    case QUEN_ERROR_SIGNATURE: return "\nInvalid signature";
    case QUEN_ERROR_BLOCK_SIZE: return "\nInvalid block size";
    case QUEN_ERROR_MEMORY_LIMIT: {
      uint32_t declared = 0;
      for (int i = 3; i >= 0; --i) declared = declared << 8 | headerBytes[5 + i];
      const uint64_t need = quen_decoder_memory(declared) + held;
      std::snprintf(limitMessage, sizeof limitMessage, kOverMemoryLimit,
                    static_cast<unsigned long long>((need + 1023) >> 10));
      return limitMessage;
    }
    default: return "\nNot enough memory";
  }
  outputBuffer = static_cast<char*>(std::malloc(kOutputBufferSize));
  if (outputBuffer == nullptr) return "\nNot enough memory";
  // Worker threads walk blocks back while this one decodes the next, each with a set of block
  // buffers of its own, as far as memory allows.
  const size_t alone = quen_decoder_memory_threads(*blockSize, 0);
  const size_t walker = quen_decoder_memory_threads(*blockSize, 1) - alone;
  int32_t threads = 1;
  if (unpackThreads > 1) {
    threads = ThreadsWithinMemory(unpackThreads, alone + held, walker, unpackLimit);
  }
  quen_decoder_set_param(decoder, QUEN_PARAM_THREADS, WorkerThreads(threads));
  return nullptr;
}

void FinishUnpacking() {
  quen_reader_free(reader);
  reader = nullptr;
  quen_decoder_free(decoder);
  decoder = nullptr;
  std::free(outputBuffer);
  outputBuffer = nullptr;
  archiveFile = nullptr;
}

// An archive that ends early, or whose entry loop cannot go on: its message and result.
int ReportUnreadEntry(int code, const quen_entry& e) {
  if (code == QUEN_ERROR_INTERNAL) FailDecoder();
  if (code == QUEN_ERROR_INCOMPLETE && e.index == 0) {
    std::printf("\nIncomplete archive: it ends before its file count");
    return 1;
  }
  if (code == QUEN_ERROR_INCOMPLETE) {
    std::printf("\nIncomplete archive: it ends before entry %d of %d", static_cast<int>(e.index),
                static_cast<int>(e.count));
    return 1;
  }
  if (code == QUEN_ERROR_NAME_UNENDED) {
    std::printf("\nDamaged archive: the name of entry %d has no end", static_cast<int>(e.index));
  }
  return -3;
}

int ReadEntries(EntryAction& action) {
  int result = 0;
  for (;;) {
    quen_entry e;
    const int code = quen_reader_pull_entry(reader, &e);
    if (code == QUEN_STREAM_END || code == QUEN_ERROR_TRAILING_BYTES) {
      // Every counted entry was read whole.
      action.Finish();
      return code == QUEN_STREAM_END ? result : result | ReportTrailingBytes();
    }
    if (code != QUEN_OK) {
      const int r = ReportUnreadEntry(code, e);
      return r < 0 ? r : result | r;
    }
    if (e.marker == 0xFF) {
      action.NotStored();
      continue;
    }
    uint64_t start = 0;
    quen_reader_position(reader, &start, nullptr);
    const int r = action.Stored(StoredEntry{static_cast<int32_t>(e.index), e.name,
                                            e.name_too_long != 0, start});
    if (r < 0) return r;
    result |= r;
  }
}

}  // namespace

int UnpackOpened(OutputFile* out, const char* outName) {
  std::setvbuf(out->stream, outputBuffer, _IOFBF, kOutputBufferSize);
  uint32_t start = ReadClock();
  std::printf("\n>%s: ", ShownName(outName).c_str());
  if (!DecodeStream(out->stream, true)) {
    // Whatever stood under the name before stays as it was.
    DiscardOutput(out);
    ReportDamage(outName);
    return -3;
  }
  PrintFileTime(start);
  if (!CommitOutput(out)) {
    std::printf(out->refused ? kNotReplaced : "\nWrite error on '%s', file removed",
                ShownName(outName).c_str());
    return 1;
  }
  return 0;
}

int ReadArchive(FILE* archive, EntryAction& action, const char** fatal) {
  uint32_t blockSize = 0;
  if ((*fatal = StartUnpacking(archive, action.ShowsMarks(), &blockSize)) != nullptr ||
      (*fatal = action.Begin(static_cast<int32_t>(blockSize))) != nullptr) {
    FinishUnpacking();
    return -2;
  }
  int result = ReadEntries(action);
  FinishUnpacking();
  return result;
}

int UnpackEntries(FILE* archive, const char** fatal) {
  UnpackAction unpack;
  return ReadArchive(archive, unpack, fatal);
}
