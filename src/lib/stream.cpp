// SPDX-License-Identifier: MIT
// The block pipeline of one stored file's coded stream, on the contexts: packing sorts a block
// and hands its rows to the distance coder through an emitter; unpacking decodes a block through
// the distance coder and walks it back. Relies on the transform and the coders below it.
#include "coder/distance.h"
#include "lib/context.h"

namespace {

// The sort's rows go to the distance coder symbol by symbol.
struct CoderEmitter {
  ModelSet& models;
  void operator()(uint8_t symbol) const { DcEncodeSymbol(models, symbol); }
};

}  // namespace

void SetEncoderOutput(EncoderContext& c, RcDrainFn drain, void* opaque) {
  RcAttachOutput(c.rc, c.output, c.outputCapacity, drain, opaque);
}

void BeginEncodeStream(EncoderContext& c) {
  RcReset(c.rc);
  c.blockIndex = 0;
}

BlockResult EncodeBlock(RangeCoder& rc, BlockEncoder& block, int32_t n, const Progress& progress,
                         int64_t blockIndex, const InternalCheck** failure) {
  ModelSet& models = block.models;
  BlockSorter& sorter = *block.sorter;
  ResetModels(models);
  DcStartBlock(rc, models, block.buffers.positionArray, n);
  if (n == 0) {
    RcFlush(rc);
    RcDrain(rc);
  } else {
    progress.Report(blockIndex, kPhaseSorting, n);
    CoderEmitter emit{models};
    sorter.TransformBlock(block.buffers.Text(), n, emit,
                          [&] { progress.Report(blockIndex, kPhaseSorted, n); });
    DcFinishBlock(rc, models);
    EncodeNumber(rc, models, sorter.primaryIndex, 0, 0);
  }
  const InternalCheck* broken = sorter.failure != nullptr ? sorter.failure : models.failure;
  if (broken == nullptr) return kBlockOk;
  if (*failure == nullptr) *failure = broken;
  return kBlockInternalError;
}

BlockResult EncodeBlock(EncoderContext& c, int32_t n) {
  return EncodeBlock(c.rc, c.block, n, c.progress, c.blockIndex++, &c.failure);
}

void SetDecoderInput(DecoderContext& c, const uint8_t* in, size_t count, bool inputEnds,
                     RcRefillFn refill, void* opaque) {
  RcAttachInput(c.rc, in, count, inputEnds, refill, opaque);
}

void BeginDecodeStream(DecoderContext& c) {
  RcReset(c.rc);
  c.blockIndex = 0;
}

int32_t DecodeChecked(RangeCoder& rc, BlockDecoder& block, int32_t* primary,
                      const InternalCheck** failure) {
  ResetModels(block.models);
  if (!rc.primed) RcPrime(rc);
  const int32_t n = DcDecodeBlock(rc, block.models, block.buffers.Text(), block.buffers.capacity);
  *primary = 0;
  if (n > 0) *primary = DecodeNumber(rc, block.models, 0, 0);
  // Past the bytes at hand everything read as 0: nothing decoded since means anything.
  if (rc.needInput) return kBlockNeedInput;
  if (block.models.failure != nullptr) {
    if (*failure == nullptr) *failure = block.models.failure;
    return kBlockInternalError;
  }
  if (n <= 0) return n;
  if (rc.status != kStatusOk) return kBlockDamaged;
  // SAFETY: the primary index picks the row of the block's last position; outside the block it
  // would index past the transformed block.
  if (*primary < 0 || *primary >= n) {
    RaiseStatus(rc.status, kStatusBadPrimary);
    return kBlockDamaged;
  }
  return n;
}

bool WalkBlock(BlockDecoder& block, int32_t n, int32_t primary, const uint8_t** output) {
  const int32_t capacity = block.buffers.capacity;
  if (block.walk.UndoTransform(block.buffers.Text(), n, primary, block.buffers.positionArray,
                               block.buffers.symbolBuffer, capacity, ChooseWalk(n, capacity),
                               output)) {
    return true;
  }
  *output = nullptr;
  return false;
}

int32_t DecodeBlock(DecoderContext& c, bool walk) {
  c.output = nullptr;
  int32_t primary = 0;
  const int32_t n = DecodeChecked(c.rc, c.block, &primary, &c.failure);
  if (n <= 0) return n;
  c.progress.Report(c.blockIndex++, kPhaseDecoded, n);
  if (!walk) return n;
  if (!WalkBlock(c.block, n, primary, &c.output)) {
    RaiseStatus(c.rc.status, kStatusBadChain);
    return kBlockDamaged;
  }
  return n;
}
