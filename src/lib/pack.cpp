// SPDX-License-Identifier: MIT
// The pack driver: a run's files on the workers (PackStreams of parallel.h), or block after
// block on the caller's thread with the same reads, turns and results. The run has these two
// forms, not one, because the workers' form records each block's coder calls and replays them
// in order, a cost that buys nothing when one thread does everything; the serial form codes each
// block straight into the coder. Both take the same PackSource, read blocks the same way (on
// until full) and give the same bytes, which the tests hold them to. Relies on the contexts and
// the block stage of context.h.
#include "lib/pack.h"

#include "lib/parallel.h"

namespace {

// The run on the caller's thread: each file's blocks read into the context's text, coded there.
BlockResult RunOnCaller(EncoderContext& c, SerialRun& s, const PackSource& source) {
  const int32_t blockSize = c.block.buffers.capacity;
  for (;;) {
    if (source.blocked != nullptr && source.blocked(source.opaque)) return kBlockNeedOutput;
    if (!s.open) {
      bool atItsTurn = false;
      if (!source.next(source.opaque, &atItsTurn)) return kBlockOk;
      s.coded = source.begin(source.opaque, s.stream);
      if (s.coded) BeginEncodeStream(c);
      s.open = true;
      s.filled = 0;
      s.endDue = !s.coded;
      continue;
    }
    if (s.endDue) {
      if (s.coded && EncodeBlock(c, 0) != kBlockOk) return kBlockInternalError;
      s.open = false;
      if (!source.end(source.opaque, s.stream++)) return kBlockStopped;
      continue;
    }
    bool last = false;
    const int32_t room = blockSize - s.filled;
    const int32_t got = source.read(source.opaque, EncoderText(c) + s.filled, room, &last);
    if (got == kReadPause && !last) return kBlockPaused;
    if (QUEN_CHECK_FAILS(got >= 0 && got <= room, "RunPack", __FILE__, __LINE__, c.failure)) {
      return kBlockInternalError;
    }
    s.filled += got;
    // A short read is not a short block: the block is read on until it is full or the file ends.
    if (got > 0 && !last && s.filled < blockSize) continue;
    if (s.filled > 0 && EncodeBlock(c, s.filled) != kBlockOk) return kBlockInternalError;
    s.filled = 0;
    // A read error ends the file as its end would, after the bytes read before it.
    s.endDue = got == 0 || last;
  }
}

}  // namespace

BlockResult RunPack(EncoderContext& c, PackPipeline* pipeline, SerialRun& s,
                     const PackSource& source) {
  if (!s.running) s = SerialRun{};
  s.running = true;
  const BlockResult r = pipeline != nullptr ? PackStreams(*pipeline, c, source)
                                             : RunOnCaller(c, s, source);
  if (r != kBlockPaused && r != kBlockNeedOutput) s.running = false;
  return r;
}

void AbandonPack(PackPipeline* pipeline, SerialRun& s) {
  if (pipeline != nullptr) AbandonPackStreams(*pipeline);
  s = SerialRun{};
}
