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
  quen_reader_free(reader);  // no write of an entry in flight comes after this
  if (inFlight >= 0 && entries[inFlight].writes && !entries[inFlight].committed) {
    DiscardOutput(&entries[inFlight].out);
  }
  quen_decoder_free(decoder);
  std::free(outputBuffer);
  std::free(secondBuffer);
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

// The decoder's marks: an overlapped entry's come on the thread that writes it.
void MarkEntry(void* opaque, uint64_t block, int phase) {
  ReadRun& run = *static_cast<ReadRun*>(opaque);
  std::lock_guard<std::mutex> lock(run.console);
  PrintMark(nullptr, block, phase);
}

// An overlapped entry's block, on a worker or this thread, one at a time.
int WriteOverlapped(void* opaque, const void* bytes, size_t count) {
  OverlappedEntry& e = *static_cast<OverlappedEntry*>(opaque);
  if (e.writes) std::fwrite(bytes, 1, count, e.out.stream);
  return 0;
}

// The line that starts an entry's output; under the console lock when entries overlap.
void PrintEntryLine(const ReadRun& run, OverlappedEntry& e) {
  e.start = run.run.clock.Read();
  std::printf("\n>%s: ", e.line.c_str());
}

// An overlapped entry's last write is done (on the thread that did it): whole, its time prints
// and its file is committed at once, then the line of the entry behind it, which waited for
// this. Damaged, nothing happens here: this thread tells it when it finishes the entry, and the
// run ends there.
void EntryDone(void* opaque, int result) {
  OverlappedEntry& e = *static_cast<OverlappedEntry*>(opaque);
  ReadRun& run = *e.run;
  std::lock_guard<std::mutex> lock(run.console);
  e.done = true;
  if (result != QUEN_STREAM_END) return;
  PrintFileTime(run.run.clock, e.start);
  e.committed = true;
  if (e.writes && !CommitOutput(&e.out)) {
    std::printf(e.out.refused ? kNotReplaced : "\nWrite error on '%s', file removed",
                ShownName(e.path.c_str()).c_str());
    e.status = kStatusPartial;
  }
  if (run.heldLine >= 0) {
    PrintEntryLine(run, run.entries[run.heldLine]);
    run.heldLine = -1;
  }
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

// The message of a refusal (%s: its shown names), kept for the caller to print.
template <typename... Names>
void Say(std::string* message, const char* format, Names... names) {
  const int length = std::snprintf(nullptr, 0, format, names...);
  message->assign(static_cast<size_t>(length > 0 ? length : 0) + 1, '\0');
  std::snprintf(&(*message)[0], message->size(), format, names...);
  message->pop_back();
}

// True when the file named leaf in dirFd (not followed) is the archive being read.
bool IsTheArchive(const ReadRun& run, int dirFd, const char* leaf) {
  struct stat own, there;
  int fd = fileno(run.archive);  // -1 for an archive in memory
  return fd >= 0 && fstat(fd, &own) == 0 && fstatat(dirFd, leaf, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
         SameFile(own, there);
}

// Opens the output of path below how.baseFd, never through a symbolic link (for x, making the
// directories it needs). False with *message set to a message naming the file when it cannot or
// may not be written.
bool OpenEntryOutput(const ReadRun& run, const EntryOutput& how, const char* path,
                     OutputFile* out, std::string* message) {
  std::string shown = ShownName(path);
  WalkOutcome walk = OpenParentDir(how.baseFd, path, how.extract);
  if (walk.result == WalkResult::kSymlink) {
    Say(message, "\nPath through a symbolic link refused, entry skipped: '%s'", shown.c_str());
    return false;
  }
  if (how.extract && walk.result == WalkResult::kNotDirectory) {
    Say(message, "\n'%s' is not a directory, entry skipped: '%s'",
        ShownName(std::string(path, walk.stopEnd).c_str()).c_str(), shown.c_str());
    return false;
  }
  const char* cannot = "\nCan't create '%s', entry skipped";
  if (walk.result != WalkResult::kOk) {
    Say(message, cannot, shown.c_str());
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
    Say(message, refusal, shown.c_str());
    return false;
  }
  // From here the output owns the directory, and closes it when it fails.
  if (OpenOutputAt(walk.dirFd, walk.leaf, false, out)) return true;
  Say(message, out->refused ? kNotReplaced : cannot, shown.c_str());
  return false;
}

// Finishes the entry in flight: its result once its last write is done (and its file committed
// by EntryDone), or its damage told (what stood under its name stays). kStatusOk when none is
// in flight.
int FinishInFlight(ReadRun& run) {
  if (run.inFlight < 0) return kStatusOk;
  OverlappedEntry& e = run.entries[run.inFlight];
  run.inFlight = -1;
  const int r = quen_reader_pull_finish(run.reader);
  if (r == QUEN_ERROR_INTERNAL) FailDecoder(run);
  if (r != QUEN_STREAM_END) {
    if (e.writes && !e.committed) DiscardOutput(&e.out);
    ReportDamage(run, e.path.c_str());
    return kStatusDamaged;
  }
  return e.status;
}

// The last component of path.
const char* Leaf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

// Whether path may be opened while the entry at inFlight is still written: not when it may be
// the same file (the same last component), nor for x in another directory (which opening may
// make: nothing may be made for an entry the run does not reach).
bool MayOpenBeside(const std::string& inFlight, const char* path, const EntryOutput& how) {
  const std::string next(path);
  if (std::strcmp(Leaf(inFlight), Leaf(next)) == 0) return false;
  if (!how.extract) return true;
  const size_t a = inFlight.rfind('/'), b = next.rfind('/');
  return a == b && (a == std::string::npos || inFlight.compare(0, a, next, 0, b) == 0);
}

int PullOverlapped(ReadRun& run, int slot, const char* path);

// UnpackEntry with workers: the entry is decoded while the one before it (in flight) is still
// walked and written; this one's line prints once that one is done (its time printed, its file
// committed), so that the output reads as one thread's. Anything else this entry would print or
// make first (a refusal, an output that cannot be opened, a directory) waits for the entry in
// flight to be finished.
int UnpackOverlapped(ReadRun& run, const EntryOutput& how, const char* path, const char* stored) {
  int status = kStatusOk;
  if (run.inFlight >= 0 && !MayOpenBeside(run.entries[run.inFlight].path, path, how)) {
    status = FinishInFlight(run);
    if (status == kStatusDamaged) return status;
  }
  const int slot = run.inFlight == 0 ? 1 : 0;
  OverlappedEntry& e = run.entries[slot];
  e.out = OutputFile{};
  std::string refusal;
  bool opened = false;
  {
    // Opening records its temporary file for the signal cleanup, as the commit on the writing
    // thread clears one: the two never at once.
    std::lock_guard<std::mutex> lock(run.console);
    opened = OpenEntryOutput(run, how, path, &e.out, &refusal);
  }
  if (!opened) {
    const int before = FinishInFlight(run);
    if (before == kStatusDamaged) return before;
    std::fputs(refusal.c_str(), stdout);
    return status | before | SkipEntry(run, how, nullptr, stored);
  }
  std::setvbuf(e.out.stream, slot == 0 ? run.outputBuffer : run.secondBuffer, _IOFBF,
               kOutputBufferSize);
  e.writes = true;
  e.line = ShownName(path);
  const int pulled = PullOverlapped(run, slot, path);
  return pulled == kStatusDamaged ? pulled : status | pulled;
}

// The entry in slot, its output (if any) open: its line (held while the entry in flight is not
// done), then its stream pulled overlapped; the entry in flight is finished behind it, and this
// one is in flight then. kStatusDamaged when either was damaged (this one's message names path).
int PullOverlapped(ReadRun& run, int slot, const char* path) {
  OverlappedEntry& e = run.entries[slot];
  e.run = &run;
  e.path = path;
  e.done = e.committed = false;
  e.status = kStatusOk;
  {
    std::lock_guard<std::mutex> lock(run.console);
    if (run.inFlight >= 0 && !run.entries[run.inFlight].done) {
      run.heldLine = slot;
    } else {
      PrintEntryLine(run, e);
    }
  }
  const int r = quen_reader_pull_data(run.reader, WriteOverlapped, &e, QUEN_PULL_OVERLAP);
  const int before = FinishInFlight(run);
  if (before == kStatusDamaged) {
    // The run ends there: this entry's writes were dropped with the failure.
    if (r == QUEN_OK) quen_reader_pull_finish(run.reader);
    run.heldLine = -1;
    if (e.writes) DiscardOutput(&e.out);
    return before;
  }
  if (r != QUEN_OK) {
    if (r == QUEN_ERROR_INTERNAL) FailDecoder(run);
    if (e.writes) DiscardOutput(&e.out);
    ReportDamage(run, path);
    return kStatusDamaged;
  }
  run.inFlight = slot;
  return before;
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

int FinishEntryInFlight(ReadRun& run) { return FinishInFlight(run); }

int TestEntry(ReadRun& run, const std::string& shown, const char* stored) {
  if (run.overlap) {
    const int slot = run.inFlight == 0 ? 1 : 0;
    OverlappedEntry& e = run.entries[slot];
    e.out = OutputFile{};
    e.writes = false;
    e.line = shown;
    return PullOverlapped(run, slot, stored);
  }
  uint32_t start = run.run.clock.Read();
  std::printf("\n>%s: ", shown.c_str());
  if (!DecodeStream(run, nullptr, true)) {
    ReportDamage(run, stored);
    return kStatusDamaged;
  }
  PrintFileTime(run.run.clock, start);
  return kStatusOk;
}

int SkipEntry(ReadRun& run, const EntryOutput& how, const char* refusal, const char* stored) {
  const int before = FinishInFlight(run);
  if (before == kStatusDamaged) return before;
  if (refusal != nullptr) std::printf(refusal, ShownName(stored).c_str());
  // The stream is still decoded, so that the next entry is found right behind it; for d its
  // blocks are only checked, not walked back.
  if (DecodeStream(run, nullptr, how.extract)) return before | kStatusPartial;
  ReportDamage(run, stored);
  return kStatusDamaged;
}

int UnpackEntry(ReadRun& run, const EntryOutput& how, const char* path, const char* stored) {
  if (run.overlap) return UnpackOverlapped(run, how, path, stored);
  OutputFile out;
  std::string refusal;
  if (!OpenEntryOutput(run, how, path, &out, &refusal)) {
    std::fputs(refusal.c_str(), stdout);
    return SkipEntry(run, how, nullptr, stored);
  }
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
  if (marks) quen_decoder_set_progress(run.decoder, MarkEntry, &run);
  quen_reader_set_pull_done(run.reader, EntryDone);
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
    // Workers overlap the entries, which takes a second file buffer.
    threads = ThreadsWithinMemory(settings.threads, alone + held + kOutputBufferSize, walker, limit);
  }
  quen_decoder_set_param(run.decoder, QUEN_PARAM_THREADS, WorkerThreads(threads));
  if (WorkerThreads(threads) > 0) {
    run.secondBuffer = static_cast<char*>(std::malloc(kOutputBufferSize));
    run.overlap = run.secondBuffer != nullptr;
  }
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
    if (code != QUEN_OK || e.marker == 0xFF) {
      // The entry in flight is finished before anything else prints.
      const int last = FinishInFlight(run);
      if (last == kStatusDamaged) return last;
      result |= last;
    }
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
