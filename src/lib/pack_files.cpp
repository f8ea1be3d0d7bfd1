// SPDX-License-Identifier: MIT
// quen_writer_pack: the files of a quen_source written as an archive's entries through the
// caller's write function, by the pack driver (lib/pack.h), each entry's marker and name
// emitted at its turn. Relies on the archive container (lib/archive.h).
#include <cstring>

#include "lib/archive.h"

namespace {

// A quen_writer_pack run: the writer, the caller's source and output, and how it stands.
struct SourceRun {
  ArchiveWriter& w;
  const quen_source& source;
  quen_write_fn write;
  void* opaque;
  unsigned files = 0;       // files next made current
  unsigned wanted = 0;      // the entries left to add when the run began
  bool ranOut = false;      // next said no file is left before the count was reached
  bool stopped = false;     // write or end asked to stop
  int error = QUEN_OK;      // a name too long: nothing more is written
};

void Emit(SourceRun& run, const uint8_t* bytes, size_t count) {
  if (count == 0 || run.stopped || run.error != QUEN_OK) return;
  if (run.write(run.opaque, bytes, count) != 0) run.stopped = true;
}

void EmitPending(SourceRun& run) {
  ArchiveWriter& w = run.w;
  Emit(run, w.pending + w.pendingPos, w.pendingSize - w.pendingPos);
  w.pendingSize = w.pendingPos = 0;
}

void DrainToWrite(void* opaque, const uint8_t* bytes, size_t count) {
  SourceRun& run = *static_cast<SourceRun*>(opaque);
  run.w.encoder->progress.coded += count;
  Emit(run, bytes, count);
}

bool NextOfSource(void* opaque, bool* atItsTurn) {
  SourceRun& run = *static_cast<SourceRun*>(opaque);
  if (run.files == run.wanted) return false;
  int turn = 0;
  if (run.source.next(run.source.opaque, &turn) == 0) {
    run.ranOut = true;
    return false;
  }
  ++run.files;
  *atItsTurn = turn != 0;
  return true;
}

int32_t ReadOfSource(void* opaque, uint8_t* into, int32_t max, bool* last) {
  SourceRun& run = *static_cast<SourceRun*>(opaque);
  int ends = 0;
  size_t n = run.source.read(run.source.opaque, into, static_cast<size_t>(max), &ends);
  *last = ends != 0;
  // SAFETY: a read function that claims more than it was given room for is not trusted.
  return n > static_cast<size_t>(max) ? max : static_cast<int32_t>(n);
}

// The file's entry: its marker and name, or the missing marker. A name too long stops the run;
// its blocks are still coded (the pipeline may hold some already) but nothing more is written.
bool BeginOfSource(void* opaque, int64_t stream) {
  SourceRun& run = *static_cast<SourceRun*>(opaque);
  const char* name = run.source.begin(run.source.opaque, static_cast<unsigned>(stream));
  if (name == nullptr) {
    AddMissingEntry(run.w);
    EmitPending(run);
    return false;
  }
  int r = AddStoredEntry(run.w, name);
  if (r != QUEN_OK) {
    run.error = r;
    return true;
  }
  EmitPending(run);
  return true;
}

bool EndOfSource(void* opaque, int64_t stream) {
  SourceRun& run = *static_cast<SourceRun*>(opaque);
  run.w.inData = false;
  const bool goOn = run.source.end(run.source.opaque, static_cast<unsigned>(stream)) != 0;
  if (!goOn) run.stopped = true;
  return goOn && !run.stopped && run.error == QUEN_OK;
}

}  // namespace

int PackSourceFiles(ArchiveWriter& w, const quen_source& source, quen_write_fn write,
                    void* opaque) {
  if (w.inData) return QUEN_ERROR_STAGE;
  StreamEncoder& e = *w.encoder;
  if (e.error != QUEN_OK) return e.error;
  if (int r = PrepareEncoder(e)) return e.error = r;
  SourceRun run{w, source, write, opaque};
  run.wanted = w.count - w.added;
  EmitPending(run);
  EncoderContext& c = *e.context;
  SetEncoderOutput(c, DrainToWrite, &run);
  // Every file through the pack driver, each block read straight into the buffers it is
  // coded from.
  AbandonPack(e.pipeline, e.run);
  const BlockResult r = RunPack(
      c, e.pipeline, e.run,
      PackSource{ReadOfSource, NextOfSource, BeginOfSource, EndOfSource, &run, nullptr});
  // The encoder's own streams drain into caller buffers again from their next start.
  w.inData = false;
  if (r == kBlockInternalError) return e.error = QuenStatus(r, kStatusOk);
  if (run.error != QUEN_OK) return run.error;
  if (run.stopped) return QUEN_ERROR_STOPPED;
  if (run.ranOut) return QUEN_ERROR_STAGE;
  EmitPending(run);
  return run.stopped ? QUEN_ERROR_STOPPED : QUEN_STREAM_END;
}

