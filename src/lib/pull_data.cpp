// SPDX-License-Identifier: MIT
// The pulled reader's input and data: the buffer refilled through the caller's read function,
// and a stored entry's stream decoded straight from it by the unpack driver (lib/unpack.h), its
// blocks handed to the caller's write on the caller's thread. Relies on the archive reader's
// state (lib/archive.h).
#include <algorithm>

#include "lib/archive.h"
#include "lib/parallel.h"
#include "lib/unpack.h"

bool FillPulled(PulledInput& p) {
  if (p.ended) return false;
  p.consumed += p.in.size;
  size_t got = p.read(p.opaque, p.buffer, kPullBufferBytes);
  // SAFETY: a read function that claims more than it was given room for is not trusted.
  if (got > kPullBufferBytes) got = kPullBufferBytes;
  p.in = quen_in_buffer{p.buffer, got, 0};
  if (got == 0) p.ended = true;
  return got > 0;
}

namespace {

// The range coder's refill: the buffer's next bytes, or the end of the input.
bool RefillPulled(void* opaque, RangeCoder& rc) {
  PulledInput& p = *static_cast<PulledInput*>(opaque);
  p.in.pos = p.in.size;
  if (!FillPulled(p)) {
    rc.inputEnds = true;
    return false;
  }
  rc.in = p.buffer;
  rc.inEnd = p.buffer + p.in.size;
  return true;
}

struct PullRun {
  DecoderContext& c;
  quen_write_fn write;
  void* opaque;
};

// The coder refills as it reads: input that runs out is the archive's end.
int32_t DecodePulled(void* opaque, BlockDecoder& block, int32_t* primary) {
  PullRun& run = *static_cast<PullRun*>(opaque);
  const int32_t n = DecodeChecked(run.c.rc, block, primary, &run.c.failure);
  if (n != kBlockNeedInput) return n;
  RaiseStatus(run.c.rc.status, kStatusTruncated);
  return kBlockDamaged;
}

size_t EmitPulled(void* opaque, const uint8_t* bytes, size_t count, bool* stop) {
  PullRun& run = *static_cast<PullRun*>(opaque);
  if (run.write(run.opaque, bytes, count) != 0) *stop = true;
  return count;
}

}  // namespace

int PullData(ArchiveReader& r, quen_write_fn write, void* opaque, bool checkOnly) {
  if (r.error != QUEN_OK) return r.error;
  if (r.pull.read == nullptr || r.stage != ArchiveReader::kData) return QUEN_ERROR_STAGE;
  StreamDecoder& d = *r.decoder;
  DecoderContext& c = *d.context;
  // The blocks of overlapped entries still in flight use the block buffers: they are written
  // first (their results stay to be taken).
  if (d.pipeline != nullptr) AwaitWrites(*d.pipeline, false);
  ApplyDecoderParams(d);
  PulledInput& p = r.pull;
  SetDecoderInput(c, p.buffer + p.in.pos, p.in.size - p.in.pos, p.ended, RefillPulled, &p);
  SetCodedInput(d.progress, c.rc, p.buffer, 0, &p.consumed, PulledOffset(r));
  BeginDecodeStream(c);
  UnpackPipeline* pipeline = checkOnly ? nullptr : DecoderPipeline(d);
  UnpackRun run;
  BeginUnpack(c, pipeline, run);
  PullRun pull{c, write, opaque};
  const BlockResult result =
      RunUnpack(c, pipeline, run, UnpackIo{DecodePulled, EmitPulled, &pull, !checkOnly});
  // The coder read from the buffer (refilled as it went): the stream ends where it stopped,
  // never past the bytes the buffer holds.
  p.in.pos = std::min(static_cast<size_t>(c.rc.in - p.buffer), p.in.size);
  if (result == kBlockDamaged) d.damage = run.damage;
  if (result != kBlockEnd) return r.error = QuenStatus(result, run.damage);
  r.stage = ArchiveReader::kMarker;
  return QUEN_STREAM_END;
}

int PullDataOverlapped(ArchiveReader& r, quen_write_fn write, void* opaque) {
  if (r.error != QUEN_OK) return r.error;
  if (r.pull.read == nullptr || r.stage != ArchiveReader::kData ||
      r.overlappedCount == sizeof r.overlapped / sizeof r.overlapped[0]) {
    return QUEN_ERROR_STAGE;
  }
  StreamDecoder& d = *r.decoder;
  DecoderContext& c = *d.context;
  // Another pipeline (the threads or block size changed) only once nothing is in flight.
  if (d.pipeline != nullptr &&
      (d.pipelineBlockSize != d.blockSize || d.pipelineThreads != d.threads)) {
    AwaitWrites(*d.pipeline, false);
  }
  UnpackPipeline* pipeline = DecoderPipeline(d);
  ApplyDecoderParams(d);
  PulledInput& p = r.pull;
  SetDecoderInput(c, p.buffer + p.in.pos, p.in.size - p.in.pos, p.ended, RefillPulled, &p);
  SetCodedInput(d.progress, c.rc, p.buffer, 0, &p.consumed, PulledOffset(r));
  BeginDecodeStream(c);
  WrittenEntry& entry = r.overlapped[(r.overlappedFirst + r.overlappedCount) % 2];
  entry = WrittenEntry{};
  entry.write = write;
  entry.opaque = opaque;
  entry.done = r.pullDone;
  entry.mark = d.progress.fn;
  entry.markOpaque = d.progress.opaque;
  ++r.overlappedCount;
  PullRun pull{c, write, opaque};
  const UnpackIo io{DecodePulled, EmitPulled, &pull, true};
  UnpackRun run;
  BlockResult result;
  if (pipeline == nullptr) {
    // No workers: the whole entry here, its result kept for FinishPulled.
    BeginUnpack(c, nullptr, run);
    result = RunUnpack(c, nullptr, run, io);
    entry.decoded = true;
    entry.doneCalled = entry.finished = true;
    entry.ended = result;
    entry.endedDamage = run.damage;
    if (entry.done != nullptr) entry.done(opaque, QuenStatus(result, run.damage));
  } else {
    BeginWrites(*pipeline, c.block);
    result = RunWritten(c, *pipeline, run, io, entry);
  }
  p.in.pos = std::min(static_cast<size_t>(c.rc.in - p.buffer), p.in.size);
  if (result == kBlockEnd) {
    r.stage = ArchiveReader::kMarker;
    return QUEN_OK;
  }
  // The reader cannot go on. Which entry's failure it shows is settled as results are taken.
  Status damage = run.damage;
  BlockResult why = result;
  if (result == kBlockStopped && pipeline != nullptr) WritesEnded(*pipeline, &why, &damage);
  r.error = QuenStatus(why, damage);
  return QUEN_OK;
}

int FinishPulled(ArchiveReader& r) {
  if (r.overlappedCount == 0) return QUEN_ERROR_STAGE;
  WrittenEntry& entry = r.overlapped[r.overlappedFirst];
  StreamDecoder& d = *r.decoder;
  Status damage = kStatusOk;
  // An entry in flight was handed to the decoder's pipeline, which stays while it is.
  const BlockResult result = d.pipeline != nullptr ? AwaitWrittenEntry(*d.pipeline, entry, &damage)
                                                   : WrittenResult(entry, &damage);
  r.overlappedFirst = (r.overlappedFirst + 1) % 2;
  --r.overlappedCount;
  if (r.overlappedFailure != QUEN_OK) return r.overlappedFailure;
  const int code = QuenStatus(result, damage);
  if (code == QUEN_STREAM_END) return code;
  // The first failure in archive order is the reader's, whatever later entries found first.
  r.overlappedFailure = r.error = code;
  if (result == kBlockDamaged) d.damage = damage;
  return code;
}

void DropPulled(ArchiveReader& r) {
  if (r.overlappedCount > 0 && r.decoder->pipeline != nullptr) {
    AwaitWrites(*r.decoder->pipeline, true);
  }
  r.overlappedCount = 0;
}
