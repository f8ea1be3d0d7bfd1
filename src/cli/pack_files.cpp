// The files of a packing run in their three steps, and their run through the packing pipeline.
// Relies on the archive container, the console, the input checks and the name escaping.
#include "cli/pack_files.h"

#include <cstring>
#include <vector>

#include "cli/archive.h"
#include "cli/console.h"
#include "cli/input_check.h"
#include "cli/names.h"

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

bool StartPacking(FILE* archive, PackedFile& f) {
  if (f.refusal != nullptr) {
    std::printf(f.refusal, f.shown.c_str());
    WriteMissingEntry(archive);
    return false;
  }
  WriteStoredEntry(archive, f.name);
  f.start = ReadClock();
  std::printf("\n>%s: ", f.shown.c_str());
  return true;
}

int FinishPacking(PackedFile& f) {
  if (f.refusal != nullptr) return 1;
  PrintFileTime(f.start);
  bool changed = ChangedWhileRead(f.in, f.before);
  std::fclose(f.in);
  f.in = nullptr;
  if (f.readError) std::printf("\nRead error in '%s', stored up to the error", f.shown.c_str());
  if (changed) std::printf("\n'%s' changed while it was read", f.shown.c_str());
  return f.readError || changed ? 1 : 0;
}

namespace {

// The run's files: those opened so far, the one being read, and the results of those finished.
struct PackRun {
  const OutputFile* archive;
  char** names;
  int count;
  std::vector<PackedFile> files;
  int result = 0;
};

// Regular files are opened and read ahead; anything else (a pipe, whose opening and reads may
// wait for a writer) only at its turn.
bool NextFile(void* opaque, bool* atItsTurn) {
  PackRun& run = *static_cast<PackRun*>(opaque);
  if (static_cast<int>(run.files.size()) == run.count) return false;
  const char* name = run.names[run.files.size()];
  run.files.emplace_back();
  struct stat st;
  *atItsTurn = stat(name, &st) != 0 || !S_ISREG(st.st_mode);
  if (!*atItsTurn) OpenForPacking(*run.archive, name, &run.files.back());
  return true;
}

// A refused file has no blocks; a read error ends its file after the bytes read before it.
int32_t ReadFile(void* opaque, uint8_t* into, int32_t max, bool* last) {
  PackedFile& f = static_cast<PackRun*>(opaque)->files.back();
  if (f.in == nullptr) return 0;
  size_t n = std::fread(into, 1, static_cast<size_t>(max), f.in);
  f.readError = std::ferror(f.in) != 0;
  *last = f.readError;
  return static_cast<int32_t>(n);
}

bool BeginFile(void* opaque, int64_t stream) {
  PackRun& run = *static_cast<PackRun*>(opaque);
  PackedFile& f = run.files[static_cast<size_t>(stream)];
  if (f.name == nullptr) OpenForPacking(*run.archive, run.names[stream], &f);
  return StartPacking(run.archive->stream, f);
}

bool EndFile(void* opaque, int64_t stream) {
  PackRun& run = *static_cast<PackRun*>(opaque);
  run.result |= FinishPacking(run.files[static_cast<size_t>(stream)]);
  return std::ferror(run.archive->stream) == 0;
}

}  // namespace

int PackOnWorkers(PackPipeline& pipeline, EncoderContext& encoder, const OutputFile& archive,
                  char** names, int count) {
  PackRun run{&archive, names, count, {}};
  run.files.reserve(static_cast<size_t>(count));
  EncodeResult r =
      PackStreams(pipeline, encoder, PackSource{ReadFile, NextFile, BeginFile, EndFile, &run});
  if (r == kEncodeInternalError) FailInternalCheck(*encoder.failure);
  // Files opened ahead of a write error are not packed.
  for (PackedFile& f : run.files) {
    if (f.in != nullptr) std::fclose(f.in);
  }
  return run.result;
}
