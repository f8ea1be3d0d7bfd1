// SPDX-License-Identifier: MIT
// The files of a packing run in their three steps, and their run through the library's archive
// writer as its source of files. Relies on the console, the input checks and the name escaping.
#include "pack_files.h"

#include <sys/resource.h>

#include <climits>
#include <cstring>
#include <vector>

#include "archive.h"
#include "console.h"
#include "input_check.h"
#include "names.h"
#include "status.h"

void OpenForPacking(const OutputFile& archive, const char* name, PackedFile* f) {
  f->name = name;
  f->shown = ShownName(name);
  if (std::strlen(name) > static_cast<size_t>(kMaxNameLength)) {
    f->refusal = "\nName longer than 198 bytes, not stored: '%s'";
    return;
  }
  f->in = std::fopen(name, "rb");
  if (f->in == nullptr) {
    f->refusal = "\nCan't open '%s', not stored";
    return;
  }
  switch (CheckInput(f->in, archive, &f->before)) {
    case InputKind::kDirectory:
      f->refusal = "\n'%s' is a directory, not stored";
      break;
    case InputKind::kArchiveItself:
      f->refusal = "\n'%s' is the archive being written, not stored";
      break;
    case InputKind::kStorable:
      return;
  }
  std::fclose(f->in);
  f->in = nullptr;
}

bool StartPacking(const RunClock& clock, PackedFile& f) {
  if (f.refusal != nullptr) {
    std::printf(f.refusal, f.shown.c_str());
    return false;
  }
  f.start = clock.Read();
  std::printf("\n>%s: ", f.shown.c_str());
  return true;
}

int FinishPacking(const RunClock& clock, PackedFile& f) {
  if (f.refusal != nullptr) return kStatusPartial;
  PrintFileTime(clock, f.start);
  bool changed = ChangedWhileRead(f.in, f.before);
  std::fclose(f.in);
  f.in = nullptr;
  if (f.readError) std::printf("\nRead error in '%s', stored up to the error", f.shown.c_str());
  if (changed) std::printf("\n'%s' changed while it was read", f.shown.c_str());
  return f.readError || changed ? kStatusPartial : kStatusOk;
}

namespace {

// Descriptors kept for the program's own files (the standard streams, the archive, its
// directory and the file it may be copied over, the files read at the start, the file at its
// turn) before the read-ahead takes any.
constexpr rlim_t kReservedDescriptors = 16;

// The run's files: those opened so far, the one being read, and the results of those finished.
struct PackRun {
  const RunClock* clock;
  const OutputFile* archive;
  char** names;
  int count;
  std::vector<PackedFile> files;
  int result = kStatusOk;
  size_t openLimit = 0;  // the most files the read-ahead holds open at once
};

// Half of the descriptors the process may open beyond the reserve, so that the read-ahead never
// takes those a file opened at its turn needs, and every thread count opens the same files.
size_t ReadAheadLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  if (limit.rlim_cur <= kReservedDescriptors) return 0;
  return static_cast<size_t>((limit.rlim_cur - kReservedDescriptors) / 2);
}

size_t OpenFiles(const PackRun& run) {
  size_t open = 0;
  for (const PackedFile& f : run.files) open += f.in != nullptr ? 1 : 0;
  return open;
}

// Regular files are opened and read ahead while the read-ahead's share of descriptors lasts;
// anything else (a pipe, whose opening and reads may wait for a writer), and every file past
// that share, only at its turn.
int NextFile(void* opaque, int* atItsTurn) {
  PackRun& run = *static_cast<PackRun*>(opaque);
  if (static_cast<int>(run.files.size()) == run.count) return 0;
  const char* name = run.names[run.files.size()];
  const bool roomAhead = OpenFiles(run) < run.openLimit;
  run.files.emplace_back();
  struct stat st;
  *atItsTurn = !roomAhead || stat(name, &st) != 0 || !S_ISREG(st.st_mode);
  if (!*atItsTurn) OpenForPacking(*run.archive, name, &run.files.back());
  return 1;
}

// A refused file has no blocks; a read error ends its file after the bytes read before it.
size_t ReadFile(void* opaque, void* into, size_t max, int* last) {
  PackedFile& f = static_cast<PackRun*>(opaque)->files.back();
  if (f.in == nullptr) return 0;
  size_t n = std::fread(into, 1, max, f.in);
  f.readError = std::ferror(f.in) != 0;
  *last = f.readError;
  return n;
}

// The stored name, or null for a refused file.
const char* BeginFile(void* opaque, unsigned stream) {
  PackRun& run = *static_cast<PackRun*>(opaque);
  PackedFile& f = run.files[stream];
  if (f.name == nullptr) OpenForPacking(*run.archive, run.names[stream], &f);
  return StartPacking(*run.clock, f) ? f.name : nullptr;
}

int EndFile(void* opaque, unsigned stream) {
  PackRun& run = *static_cast<PackRun*>(opaque);
  run.result |= FinishPacking(*run.clock, run.files[stream]);
  return std::ferror(run.archive->stream) == 0;
}

// The archive's bytes go to its stream; a write error shows in its error flag.
int WriteArchive(void* opaque, const void* bytes, size_t count) {
  std::fwrite(bytes, 1, count, static_cast<FILE*>(opaque));
  return 0;
}

}  // namespace

int PackFiles(const RunClock& clock, quen_writer* writer, quen_encoder* encoder,
              const OutputFile& archive, char** names, int count) {
  PackRun run{&clock, &archive, names, count, {}};
  run.openLimit = ReadAheadLimit();
  run.files.reserve(static_cast<size_t>(count));
  const quen_source source{NextFile, ReadFile, BeginFile, EndFile, &run};
  if (quen_writer_pack(writer, &source, WriteArchive, archive.stream) == QUEN_ERROR_INTERNAL) {
    quen_error_detail detail;
    quen_encoder_error_detail(encoder, &detail);
    FailInternalCheck(detail);
  }
  // Files opened ahead of a write error are not packed.
  for (PackedFile& f : run.files) {
    if (f.in != nullptr) std::fclose(f.in);
  }
  return run.result;
}
