// The archive container: writing the header and entries when packing, the entry loop of every
// mode that reads an archive, and unpacking into "_" files. Relies on the decoder context of
// lib/context.h, which reads the coded streams from the same input buffer as the header and
// names; unpacked files go through the directory walk and the safe writer, and every name
// printed through ShownName.
#include "cli/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/console.h"
#include "cli/dir_walk.h"
#include "cli/names.h"
#include "cli/output_file.h"
#include "cli/threads.h"
#include "common/status.h"
#include "lib/context.h"
#include "lib/parallel.h"

namespace {

const uint8_t kSignature[5] = {'!', 'q', 'u', 'e', 'n'};
constexpr size_t kOutputBufferSize = 1 << 18;
constexpr size_t kInputBufferSize = 1 << 18;

// The archive's bytes, read through one buffer by the container and the decoder in turn.
struct ArchiveInput {
  FILE* file;
  uint8_t* buffer;
  const uint8_t* pos;  // the unread bytes [pos, end)
  const uint8_t* end;
  bool ended;          // the file has no more bytes (or a read error)
  uint64_t consumed;   // bytes of the earlier fills
};

// The archive offset of the next unread byte.
uint64_t Offset(const ArchiveInput& a) { return a.consumed + static_cast<uint64_t>(a.pos - a.buffer); }

// Reads the next bytes into the buffer; false at the end of the file. A file with a descriptor
// is read with one read call, which returns what a pipe holds without waiting for a whole
// buffer (as the standard streams fill theirs); a stream in memory through fread.
bool Fill(ArchiveInput& a) {
  if (a.ended) return false;
  a.consumed += static_cast<uint64_t>(a.end - a.buffer);
  size_t got = 0;
  int fd = fileno(a.file);
  if (fd >= 0) {
    ssize_t n = read(fd, a.buffer, kInputBufferSize);
    got = n > 0 ? static_cast<size_t>(n) : 0;
  } else {
    got = std::fread(a.buffer, 1, kInputBufferSize, a.file);
  }
  a.pos = a.buffer;
  a.end = a.buffer + got;
  if (got == 0) a.ended = true;
  return got > 0;
}

// The next byte, or EOF.
int GetByte(ArchiveInput& a) {
  if (a.pos == a.end && !Fill(a)) return EOF;
  return *a.pos++;
}

// Up to count bytes into out; returns how many there were.
size_t ReadBytes(ArchiveInput& a, uint8_t* out, size_t count) {
  size_t got = 0;
  for (int c; got < count && (c = GetByte(a)) != EOF;) out[got++] = static_cast<uint8_t>(c);
  return got;
}

// The decoder's refill: the buffer's next bytes, or the end of the archive.
bool RefillDecoder(void* opaque, RangeCoder& rc) {
  ArchiveInput& a = *static_cast<ArchiveInput*>(opaque);
  a.pos = a.end;
  if (!Fill(a)) {
    rc.inputEnds = true;
    return false;
  }
  rc.in = a.pos;
  rc.inEnd = a.end;
  return true;
}

char* outputBuffer = nullptr;  // the buffer of every unpacked file of a run, one at a time
DecoderContext* decoder = nullptr;  // unpacking's context, one per run
UnpackPipeline* pipeline = nullptr;  // the walks on a worker, when the run has more than one thread
ArchiveInput input;
bool wideQueueAllowed = true;
int32_t unpackThreads = 1;

enum NameRead { kNameOk, kNameTooLong, kNameUnended };

// Reads a stored name up to and including its zero byte. name: kMaxNameLength + 1 bytes; a
// longer name is read to its end but only its first kMaxNameLength bytes are kept.
NameRead ReadStoredName(ArchiveInput& archive, char* name) {
  int32_t length = 0;
  bool tooLong = false;
  for (;;) {
    int c = GetByte(archive);
    if (c == EOF) {
      name[length] = '\0';
      return kNameUnended;
    }
    if (c == 0) break;
    // SAFETY: the name buffer ends after kMaxNameLength bytes and the zero byte.
    if (length < kMaxNameLength) {
      name[length++] = static_cast<char>(c);
    } else {
      tooLong = true;
    }
  }
  name[length] = '\0';
  return tooLong ? kNameTooLong : kNameOk;
}

// Where the walker puts a block's bytes: the file (null: nowhere) and the count.
struct UnpackedSink {
  FILE* out;
  uint64_t size;
};

void WriteUnpacked(void* opaque, const uint8_t* bytes, size_t count) {
  UnpackedSink& sink = *static_cast<UnpackedSink*>(opaque);
  sink.size += count;
  if (sink.out != nullptr) std::fwrite(bytes, 1, count, sink.out);
}

}  // namespace

bool DecodeStream(FILE* out, bool walk, StreamCounts* counts) {
  SetDecoderInput(*decoder, input.pos, static_cast<size_t>(input.end - input.pos), input.ended,
                  RefillDecoder, &input);
  BeginDecodeStream(*decoder);
  if (pipeline != nullptr && walk) {
    UnpackedSink sink{out, 0};
    int32_t r = UnpackStream(*pipeline, *decoder, WriteUnpacked, &sink);
    if (r == kDecodeInternalError) FailInternalCheck(*decoder->failure);
    input.pos = decoder->rc.in;
    input.end = decoder->rc.inEnd;
    if (counts != nullptr) {
      counts->size += sink.size;
      counts->end = Offset(input);
    }
    return r == kDecodeEnd;
  }
  bool sound = true;
  for (;;) {
    int32_t n = DecodeBlock(*decoder, walk);
    if (n == kDecodeInternalError) FailInternalCheck(*decoder->failure);
    if (n < 0 || decoder->rc.pastEnd) {
      sound = false;
      break;
    }
    if (n == 0) break;
    if (counts != nullptr) counts->size += static_cast<uint64_t>(n);
    if (out != nullptr && walk) std::fwrite(decoder->output, 1, static_cast<size_t>(n), out);
  }
  input.pos = decoder->rc.in;
  input.end = decoder->rc.inEnd;
  if (counts != nullptr) counts->end = Offset(input);
  return sound;
}

void ReportDamage(const char* entry) {
  Status why = decoder->rc.status != kStatusOk ? decoder->rc.status : kStatusTruncated;
  std::printf("\nDamaged archive in '%s': %s", ShownName(entry).c_str(), StatusMessage(why));
}

bool IsTheArchive(int dirFd, const char* leaf) {
  struct stat own, there;
  int fd = fileno(input.file);  // -1 for an archive in memory
  return fd >= 0 && fstat(fd, &own) == 0 && fstatat(dirFd, leaf, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
         own.st_dev == there.st_dev && own.st_ino == there.st_ino;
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
    std::printf("\nCan't create '%s', entry skipped", shown.c_str());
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

// Reads the signature and the block size. Returns the message of a bad header, or nullptr.
const char* ReadHeader(ArchiveInput& archive, int32_t* size) {
  uint8_t bytes[5];
  size_t got = ReadBytes(archive, bytes, 5);
  if (!IsSignature(bytes, got)) return "\nInvalid signature";
  if (ReadBytes(archive, bytes, 4) != 4) return "\nInvalid block size";
  uint32_t v = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
               static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  // SAFETY: the block size sizes every buffer of the run; outside 1..256 MiB it is damage.
  if (v < 1 || v > static_cast<uint32_t>(kMaxBlockSize)) return "\nInvalid block size";
  *size = static_cast<int32_t>(v);
  return nullptr;
}

// Counts the bytes after the last counted entry; when there are any, says how many. Returns 1
// then (a run that ignored bytes is partial), else 0.
int ReportTrailingBytes(ArchiveInput& archive) {
  unsigned long long extra = 0;
  // Counted a buffer at a time: trailing data may be as large as the archive.
  do {
    extra += static_cast<uint64_t>(archive.end - archive.pos);
    archive.pos = archive.end;
  } while (Fill(archive));
  if (extra == 0) return 0;
  std::printf("\nExtra data: %llu byte%s after the last entry ignored", extra, extra == 1 ? "" : "s");
  return 1;
}

}  // namespace

void SetWideQueue(bool wide) { wideQueueAllowed = wide; }

void SetUnpackThreads(int32_t threads) { unpackThreads = threads; }

bool IsSignature(const uint8_t* bytes, size_t n) {
  return n >= sizeof kSignature && std::memcmp(bytes, kSignature, sizeof kSignature) == 0;
}

void WriteHeader(FILE* archive, int32_t size, uint8_t count) {
  std::fwrite(kSignature, 1, sizeof kSignature, archive);
  uint32_t v = static_cast<uint32_t>(size);
  for (int shift = 0; shift < 32; shift += 8) std::putc(static_cast<int>((v >> shift) & 0xFF), archive);
  std::putc(count, archive);
}

void WriteStoredEntry(FILE* archive, const char* name) {
  std::putc(kMarkerStored, archive);
  std::fwrite(name, 1, std::strlen(name) + 1, archive);
}

void WriteMissingEntry(FILE* archive) { std::putc(kMarkerMissing, archive); }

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

// The header's block size (*blockSize) sizes the decoder. Returns nullptr, or the message of a fatal error.
const char* StartUnpacking(ArchiveInput& archive, int32_t* blockSize) {
  int32_t size = 0;
  if (const char* bad = ReadHeader(archive, &size)) return bad;
  *blockSize = size;
  outputBuffer = static_cast<char*>(std::malloc(kOutputBufferSize));
  if (outputBuffer == nullptr || (decoder = CreateDecoder(size)) == nullptr) {
    std::free(outputBuffer);
    outputBuffer = nullptr;
    return "\nNot enough memory";
  }
  decoder->progress = ConsoleProgress();
  decoder->block.models.wideQueue = decoder->block.models.wideQueue && wideQueueAllowed;
  // Every thread beyond this one walks blocks back while the next are decoded, with a set of
  // block buffers of its own, as far as memory allows.
  int32_t threads = 1;
  if (unpackThreads > 1) {
    threads = ThreadsWithinMemory(unpackThreads, DecoderContextBytes(size) + kOutputBufferSize +
                                  kInputBufferSize, UnpackPipelineBytes(size, 1));
  }
  if (threads > 1) pipeline = CreateUnpackPipeline(size, threads - 1);
  return nullptr;
}

void FinishUnpacking(uint8_t* inputBuffer) {
  DestroyUnpackPipeline(pipeline);
  pipeline = nullptr;
  DestroyDecoder(decoder);
  decoder = nullptr;
  std::free(outputBuffer);
  outputBuffer = nullptr;
  std::free(inputBuffer);
}

// Reads the name of the stored entry whose marker has been read and hands the entry to action.
// Returns what the action did, or -3 (after a message) when the name has no end.
int ReadStoredEntry(ArchiveInput& archive, EntryAction& action, int32_t index, uint64_t start) {
  char name[kMaxNameLength + 1];
  NameRead read = ReadStoredName(archive, name);
  if (read == kNameUnended) {
    std::printf("\nDamaged archive: the name of entry %d has no end", static_cast<int>(index));
    return -3;
  }
  return action.Stored(StoredEntry{index, name, read == kNameTooLong, start});
}

int ReadEntries(ArchiveInput& archive, EntryAction& action) {
  int result = 0;
  int count = GetByte(archive);
  bool whole = count != EOF;  // every counted entry was read
  if (count == EOF) {
    std::printf("\nIncomplete archive: it ends before its file count");
    result = 1;
  }
  for (int32_t entry = 1; entry <= count; ++entry) {
    uint64_t start = Offset(archive);
    int marker = GetByte(archive);
    if (marker == EOF) {
      std::printf("\nIncomplete archive: it ends before entry %d of %d", static_cast<int>(entry),
                  count);
      result = 1;
      whole = false;
      break;
    }
    if (marker == kMarkerMissing) {
      action.NotStored();
      continue;
    }
    int r = ReadStoredEntry(archive, action, entry, start);
    if (r < 0) {
      result = r;
      whole = false;
      break;
    }
    result |= r;
  }
  if (whole) {
    action.Finish();
    result |= ReportTrailingBytes(archive);
  }
  return result;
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
    std::printf("\nWrite error on '%s', file removed", ShownName(outName).c_str());
    return 1;
  }
  return 0;
}

int ReadArchive(FILE* archive, EntryAction& action, const char** fatal) {
  *fatal = nullptr;
  uint8_t* inputBuffer = static_cast<uint8_t*>(std::malloc(kInputBufferSize));
  if (inputBuffer == nullptr) {
    *fatal = "\nNot enough memory";
    return -2;
  }
  input = ArchiveInput{archive, inputBuffer, inputBuffer, inputBuffer, false, 0};
  int32_t blockSize = 0;
  if ((*fatal = StartUnpacking(input, &blockSize)) != nullptr ||
      (*fatal = action.Begin(blockSize)) != nullptr) {
    FinishUnpacking(inputBuffer);
    return -2;
  }
  if (!action.ShowsMarks()) decoder->progress = Progress();
  int result = ReadEntries(input, action);
  FinishUnpacking(inputBuffer);
  return result;
}

int UnpackEntries(FILE* archive, const char** fatal) {
  UnpackAction unpack;
  return ReadArchive(archive, unpack, fatal);
}
