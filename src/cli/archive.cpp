// The archive container: writing the header and entries when packing, and reading a whole
// archive back into files when unpacking. Relies on the decoder context of lib/context.h, which
// reads the coded streams from the same input buffer as the header and names; unpacked files go
// through the directory walk and the safe writer, and every name printed through ShownName.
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
};

// Reads the next bytes into the buffer; false at the end of the file. A file with a descriptor
// is read with one read call, which returns what a pipe holds without waiting for a whole
// buffer (as the standard streams fill theirs); a stream in memory through fread.
bool Fill(ArchiveInput& a) {
  if (a.ended) return false;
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

void WriteUnpacked(void* out, const uint8_t* bytes, size_t count) {
  std::fwrite(bytes, 1, count, static_cast<FILE*>(out));
}

// Decodes one stored file's coded stream to its end, writing to out (nullptr discards).
// False when the stream is damaged or the archive ends inside it.
bool DecodeStream(FILE* out) {
  SetDecoderInput(*decoder, input.pos, static_cast<size_t>(input.end - input.pos), input.ended,
                  RefillDecoder, &input);
  BeginDecodeStream(*decoder);
  if (pipeline != nullptr && out != nullptr) {
    int32_t r = UnpackStream(*pipeline, *decoder, WriteUnpacked, out);
    if (r == kDecodeInternalError) FailInternalCheck(*decoder->failure);
    input.pos = decoder->rc.in;
    input.end = decoder->rc.inEnd;
    return r == kDecodeEnd;
  }
  bool sound = true;
  for (;;) {
    int32_t n = DecodeBlock(*decoder, out != nullptr);
    if (n == kDecodeInternalError) FailInternalCheck(*decoder->failure);
    if (n < 0 || decoder->rc.pastEnd) {
      sound = false;
      break;
    }
    if (n == 0) break;
    if (out != nullptr) std::fwrite(decoder->output, 1, static_cast<size_t>(n), out);
  }
  input.pos = decoder->rc.in;
  input.end = decoder->rc.inEnd;
  return sound;
}

void ReportDamage(const char* entry) {
  Status why = decoder->rc.status != kStatusOk ? decoder->rc.status : kStatusTruncated;
  std::printf("\nDamaged archive in '%s': %s", ShownName(entry).c_str(), StatusMessage(why));
}

// True when the file named leaf in dirFd (not followed) is the archive open in archive.
bool IsTheArchive(FILE* archive, int dirFd, const char* leaf) {
  struct stat own, there;
  int fd = fileno(archive);  // -1 for an archive in memory
  return fd >= 0 && fstat(fd, &own) == 0 && fstatat(dirFd, leaf, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
         own.st_dev == there.st_dev && own.st_ino == there.st_ino;
}

// Opens the output of an entry below the working directory, never through a symbolic link.
// False after a message naming the file when it cannot or may not be written.
bool OpenEntryOutput(FILE* archive, const char* outName, OutputFile* out) {
  std::string shown = ShownName(outName);
  WalkOutcome walk = OpenParentDir(AT_FDCWD, outName, false);
  if (walk.result == WalkResult::kSymlink) {
    std::printf("\nPath through a symbolic link refused, entry skipped: '%s'", shown.c_str());
    return false;
  }
  if (walk.result == WalkResult::kOk && IsTheArchive(archive, walk.dirFd, walk.leaf)) {
    close(walk.dirFd);
    std::printf("\n'%s' is the archive being read, entry skipped", shown.c_str());
    return false;
  }
  if (walk.result != WalkResult::kOk || !OpenOutputAt(walk.dirFd, walk.leaf, false, out)) {
    std::printf("\nCan't create '%s', entry skipped", shown.c_str());
    return false;
  }
  std::setvbuf(out->stream, outputBuffer, _IOFBF, kOutputBufferSize);
  return true;
}

// Unpacks one stored entry whose marker has been read: 0 unpacked, 1 skipped or not fully
// written, -3 damaged (the archive cannot be read on).
int UnpackStoredEntry(ArchiveInput& archive, int32_t entry) {
  char outName[kMaxNameLength + 2];
  outName[0] = '_';
  char* name = outName + 1;
  NameRead read = ReadStoredName(archive, name);
  if (read == kNameUnended) {
    std::printf("\nDamaged archive: the name of entry %d has no end", static_cast<int>(entry));
    return -3;
  }
  const char* refusal = nullptr;
  if (read == kNameTooLong) {
    refusal = "\nName longer than 198 bytes refused, entry skipped: '%s...'";
  } else if (HasParentComponent(name)) {
    refusal = "\nUnsafe name refused, entry skipped: '%s'";
  }
  OutputFile out;
  bool open = false;
  if (refusal != nullptr) {
    std::printf(refusal, ShownName(name).c_str());
  } else {
    open = OpenEntryOutput(archive.file, outName, &out);
  }
  if (!open) {
    // The stream is still decoded, so that the next entry is found right behind it.
    if (!DecodeStream(nullptr)) {
      ReportDamage(name);
      return -3;
    }
    return 1;
  }
  uint32_t start = ReadClock();
  std::printf("\n>%s: ", ShownName(outName).c_str());
  if (!DecodeStream(out.stream)) {
    // Whatever stood under the name before stays as it was.
    DiscardOutput(&out);
    ReportDamage(outName);
    return -3;
  }
  PrintFileTime(start);
  if (!CommitOutput(&out)) {
    std::printf("\nWrite error on '%s', file removed", ShownName(outName).c_str());
    return 1;
  }
  return 0;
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
  while (GetByte(archive) != EOF) ++extra;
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

// The header's block size sizes the decoder. Returns nullptr, or the message of a fatal error.
const char* StartUnpacking(ArchiveInput& archive) {
  int32_t size = 0;
  if (const char* bad = ReadHeader(archive, &size)) return bad;
  outputBuffer = static_cast<char*>(std::malloc(kOutputBufferSize));
  if (outputBuffer == nullptr || (decoder = CreateDecoder(size)) == nullptr) {
    std::free(outputBuffer);
    outputBuffer = nullptr;
    return "\nNot enough memory";
  }
  decoder->progress = ConsoleProgress();
  decoder->block.models.wideQueue = decoder->block.models.wideQueue && wideQueueAllowed;
  // A second thread walks blocks back while the next is decoded, when memory allows it.
  if (unpackThreads > 1 && ThreadsWithinMemory(2, DecoderContextBytes(size) + kOutputBufferSize +
                                               kInputBufferSize, UnpackPipelineBytes(size)) > 1) {
    pipeline = CreateUnpackPipeline(size);
  }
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

int ReadEntries(ArchiveInput& archive) {
  int result = 0;
  int count = GetByte(archive);
  bool whole = count != EOF;  // every counted entry was read
  if (count == EOF) {
    std::printf("\nIncomplete archive: it ends before its file count");
    result = 1;
  }
  for (int32_t entry = 1; entry <= count; ++entry) {
    int marker = GetByte(archive);
    if (marker == EOF) {
      std::printf("\nIncomplete archive: it ends before entry %d of %d", static_cast<int>(entry),
                  count);
      result = 1;
      whole = false;
      break;
    }
    if (marker == kMarkerMissing) continue;
    int r = UnpackStoredEntry(archive, entry);
    if (r < 0) {
      result = r;
      whole = false;
      break;
    }
    result |= r;
  }
  if (whole) result |= ReportTrailingBytes(archive);
  return result;
}

}  // namespace

int UnpackEntries(FILE* archive, const char** fatal) {
  *fatal = nullptr;
  uint8_t* inputBuffer = static_cast<uint8_t*>(std::malloc(kInputBufferSize));
  if (inputBuffer == nullptr) {
    *fatal = "\nNot enough memory";
    return -2;
  }
  input = ArchiveInput{archive, inputBuffer, inputBuffer, inputBuffer, false};
  if ((*fatal = StartUnpacking(input)) != nullptr) {
    FinishUnpacking(inputBuffer);
    return -2;
  }
  int result = ReadEntries(input);
  FinishUnpacking(inputBuffer);
  return result;
}
