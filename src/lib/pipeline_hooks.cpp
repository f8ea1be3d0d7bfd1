// SPDX-License-Identifier: MIT
// Hooks for the tests and benchmarks of the pipelines. Relies on the pipeline's state
// (pack_pipeline.h).
#include "lib/pipeline_hooks.h"

#include "lib/pack_pipeline.h"

double PipelineSerialSeconds(const PackPipeline& p) { return p.serialNanoseconds / 1e9; }

void SetPipelineHeldBound(PackPipeline& p, size_t bytes) {
  std::lock_guard<std::mutex> lock(p.mutex);
  p.heldBound = bytes;
}

size_t PipelineHeldPeak(PackPipeline& p) {
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.heldPeak;
}


namespace {

// One stream through PackStreams: its reader, and turns that change nothing.
struct OneStream {
  ReadBlockFn read;
  void* opaque;
  bool given;
};

// Says yes on the first call and no on every later one, since given is set as it answers, so
// PackStreams finds exactly one stream; the bool is left as the caller set it.
bool NextOfOne(void* opaque, bool*) {
  OneStream& one = *static_cast<OneStream*>(opaque);
  bool first = !one.given;
  one.given = true;
  return first;
}

// The opaque that arrives here is the OneStream, so the reader's own pointer has to be taken from
// it before the call is passed on.
int32_t ReadOfOne(void* opaque, uint8_t* into, int32_t max, bool* last) {
  OneStream& one = *static_cast<OneStream*>(opaque);
  return one.read(one.opaque, into, max, last);
}

bool BeginOfOne(void*, int64_t) { return true; }
bool EndOfOne(void*, int64_t) { return true; }

}  // namespace

BlockResult PackStream(PackPipeline& p, EncoderContext& c, ReadBlockFn read, void* opaque) {
  OneStream one{read, opaque, false};
  return PackStreams(p, c, PackSource{ReadOfOne, NextOfOne, BeginOfOne, EndOfOne, &one});
}

namespace {

struct Whole {
  DecoderContext& c;
  WriteBlockFn write;
  void* opaque;
};

int32_t DecodeWhole(void* opaque, BlockDecoder& block, int32_t* primary) {
  Whole& w = *static_cast<Whole*>(opaque);
  const int32_t n = DecodeChecked(w.c.rc, block, primary, &w.c.failure);
  // The input's end is already declared, so a decoder asking for more has met a cut-off stream;
  // lengths and other codes pass unchanged.
  return n == kBlockNeedInput ? kBlockDamaged : n;
}

size_t EmitWhole(void* opaque, const uint8_t* bytes, size_t count, bool*) {
  Whole& w = *static_cast<Whole*>(opaque);
  w.write(w.opaque, bytes, count);
  // The writer returns nothing, so the whole count is reported as taken and no byte is offered
  // twice.
  return count;
}

}  // namespace

int32_t UnpackStream(UnpackPipeline& p, DecoderContext& c, WriteBlockFn write, void* opaque) {
  Whole w{c, write, opaque};
  UnpackRun run;
  BeginUnpack(c, &p, run);
  const BlockResult r = RunUnpack(c, &p, run, UnpackIo{DecodeWhole, EmitWhole, &w, true});
  // Any other way the run can stop, a pause included, is folded into damage, so callers handle
  // three results.
  return r == kBlockEnd || r == kBlockInternalError ? r : kBlockDamaged;
}
