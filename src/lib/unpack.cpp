// SPDX-License-Identifier: MIT
// The unpack driver's loop: the block handed on, then a walked block taken back in order, then
// the next block decoded and walked here or handed to the walkers. Its input comes through one
// of two decode functions, because the two ways in differ in who owns the bytes: pushed buffers
// (stream_codec.cpp) are the caller's only during a call, so a block cut short is decoded again
// from the start once more is held; pulled input (pull_data.cpp) is the reader's own buffer,
// refilled while the coder reads, so a block is decoded once. Relies on the contexts' block
// stage (context.h) and the walkers (parallel.h).
#include "lib/unpack.h"

#include "lib/parallel.h"

namespace {

// Ends the stream on err: no walk is left running.
BlockResult Fail(UnpackPipeline* p, UnpackRun& run, BlockResult err) {
  AbandonUnpack(p, run);
  return err;
}

}  // namespace

void BeginUnpack(DecoderContext& c, UnpackPipeline* p, UnpackRun& run) {
  run = UnpackRun{};
  c.output = nullptr;
  if (p != nullptr) BeginWalks(*p, c.block);
}

BlockResult RunUnpack(DecoderContext& c, UnpackPipeline* p, UnpackRun& run, const UnpackIo& io) {
  UnpackPipeline* walkers = io.walk ? p : nullptr;
  for (;;) {
    if (run.pos < run.length) {
      bool stop = false;
      run.pos += io.emit(io.opaque, run.block + run.pos, run.length - run.pos, &stop);
      if (stop) return Fail(p, run, kBlockStopped);
      if (run.pos < run.length) return kBlockNeedOutput;
    }
    if (run.fromWalker) {
      GiveBackOldest(*walkers);
      run.fromWalker = false;
    }
    int32_t index = -1;
    BlockDecoder* block = &c.block;
    if (walkers != nullptr) {
      block = FreeWalkSet(*walkers, &index);
      // Blocks come back in order: at the stream's end, after damage found ahead, or with every
      // set in use, the oldest is waited for.
      const bool wait = run.finished || run.ahead != kBlockOk || block == nullptr;
      const uint8_t* output = nullptr;
      int32_t n = 0;
      if (OldestWalk(*walkers, wait, &output, &n)) {
        c.progress.Report(c.blockIndex++, kPhaseDecoded, n);
        run.fromWalker = true;
        if (output == nullptr) {
          c.rc.status = kStatusBadChain;  // what decoding found behind it comes later
          run.damage = kStatusBadChain;
          return Fail(p, run, kBlockDamaged);
        }
        run.block = output;
        run.length = static_cast<size_t>(n);
        run.pos = 0;
        continue;
      }
    }
    if (run.finished) return kBlockEnd;
    if (run.ahead != kBlockOk) return Fail(p, run, run.ahead);
    int32_t primary = 0;
    const int32_t n = io.decode(io.opaque, *block, &primary);
    if (n == kBlockNeedInput) return kBlockNeedInput;
    if (n == kBlockInternalError) return Fail(p, run, kBlockInternalError);
    if (n == kBlockNoMemory) return Fail(p, run, kBlockNoMemory);
    if (n == kBlockOverLimit) return Fail(p, run, kBlockOverLimit);
    if (n < 0 || c.rc.pastEnd) {
      run.damage = c.rc.status;
      // The blocks in front, still on the walkers, are handed on first.
      if (walkers != nullptr && WalksInFlight(*walkers) > 0) {
        run.ahead = kBlockDamaged;
        continue;
      }
      return Fail(p, run, kBlockDamaged);
    }
    if (n == 0) {
      run.finished = true;
      continue;
    }
    if (walkers != nullptr) {
      HandOverWalk(*walkers, index, n, primary);
      continue;
    }
    c.progress.Report(c.blockIndex++, kPhaseDecoded, n);
    if (!io.walk) continue;
    const uint8_t* output = nullptr;
    if (!WalkBlock(c.block, n, primary, &output)) {
      RaiseStatus(c.rc.status, kStatusBadChain);
      run.damage = c.rc.status;
      return kBlockDamaged;
    }
    run.block = output;
    run.length = static_cast<size_t>(n);
    run.pos = 0;
  }
}

BlockResult RunWritten(DecoderContext& c, UnpackPipeline& p, UnpackRun& run, const UnpackIo& io,
                       WrittenEntry& entry) {
  for (;;) {
    int32_t index = -1;
    BlockDecoder* block = TakeFreeSet(p, &index);
    if (block == nullptr) {
      EndWrittenEntry(p, entry, kBlockStopped, kStatusOk, -1);
      return kBlockStopped;
    }
    int32_t primary = 0;
    const int32_t n = io.decode(io.opaque, *block, &primary);
    if (n < 0 || c.rc.pastEnd) {
      BlockResult result = n < 0 ? static_cast<BlockResult>(n) : kBlockDamaged;
      if (result == kBlockDamaged) run.damage = c.rc.status;
      EndWrittenEntry(p, entry, result, run.damage, index);
      return result;
    }
    if (n == 0) {
      EndWrittenEntry(p, entry, kBlockEnd, kStatusOk, index);
      return kBlockEnd;
    }
    // Its mark comes with its write (WrittenEntry's mark), as one thread would give it.
    HandOverWrite(p, index, n, primary, entry, n <= kCallerWalkBytes);
  }
}

void AbandonUnpack(UnpackPipeline* p, UnpackRun& run) {
  if (p != nullptr) {
    AwaitWrites(*p, true);
    AwaitWalks(*p);
  }
  run.fromWalker = false;
  run.block = nullptr;
  run.length = run.pos = 0;
}
