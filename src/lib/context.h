// SPDX-License-Identifier: MIT
// The encoder's and the decoder's contexts and the block pipeline on them: a block of a stored
// file sorted (transform) and coded (distance coder, models, range coder) into a buffer the
// caller drains, and back from a buffer the caller fills. Every piece of a coded stream's state
// lives in a context, so that any number of streams can be coded at once, on any threads (one
// context per thread at a time). Nothing here prints, exits or opens a file. Relies on the
// transform (morvel3.h, inverse.h) and the coders (distance.h, models.h, rangecoder.h).
//
// Each context has two parts: the per-block state (BlockEncoder, BlockDecoder: buffers, the
// sort's tables, the models), which a worker thread may own, and the RangeCoder, which runs
// across all blocks of a stored file and so stays with the one stage that codes in block order.
#pragma once
#include <cstddef>
#include <cstdint>

#include "coder/models.h"
#include "coder/rangecoder.h"
#include "common/status.h"
#include "transform/inverse.h"
#include "transform/morvel3.h"

constexpr int32_t kDefaultBlockSize = 0x400000;
constexpr int32_t kMaxBlockSize = 0x10000000;

// What happens to a block, for progress marks: packing reports kPhaseSorting before the sort
// and kPhaseSorted after it, unpacking kPhaseDecoded once a block is decoded and checked. Calls
// come in block order on the thread that codes the block.
enum ProgressPhase { kPhaseSorting, kPhaseSorted, kPhaseDecoded };
// A report may also carry the block's length (the sites that know it pass it), for a function
// that wants it (sized, taken before fn).
using ProgressFn = void (*)(void* opaque, int64_t block, ProgressPhase phase);
using SizedProgressFn = void (*)(void* opaque, int64_t block, ProgressPhase phase, int32_t length);
struct Progress {
  ProgressFn fn = nullptr;  // null: no reports
  void* opaque = nullptr;
  SizedProgressFn sized = nullptr;
  void Report(int64_t block, ProgressPhase phase, int32_t length = 0) const {
    if (sized != nullptr) {
      sized(opaque, block, phase, length);
    } else if (fn != nullptr) {
      fn(opaque, block, phase);
    }
  }
};

// Where a context's memory comes from. alloc returns null when no memory is left; free takes
// what alloc returned, or null. Both null: the standard library's malloc and free.
struct Allocator {
  void* (*alloc)(void* opaque, size_t bytes) = nullptr;
  void (*free)(void* opaque, void* memory) = nullptr;
  void* opaque = nullptr;

  void* Allocate(size_t bytes) const;
  void* AllocateZeroed(size_t bytes) const;  // calloc for the standard allocator
  void Free(void* memory) const;
};

// The working memory of one block: the text buffer (TextBufferBytes(capacity): the zero guard,
// the block, a spare byte), the position array (capacity + 1 entries) and the symbol buffer
// (capacity bytes).
struct BlockBuffers {
  int32_t capacity = 0;
  uint8_t* textBuffer = nullptr;
  int32_t* positionArray = nullptr;
  uint8_t* symbolBuffer = nullptr;
  uint8_t* Text() const { return textBuffer + kGuardSize; }
};

// Packing's per-block state.
struct BlockEncoder {
  BlockBuffers buffers;
  BlockSorter* sorter = nullptr;  // the sort's tables and options (workPerByte, forceFallback)
  ModelSet models;
};

struct EncoderContext {
  BlockEncoder block;
  RangeCoder rc;
  uint8_t* output = nullptr;      // the coded bytes before they are drained
  size_t outputCapacity = 0;
  Progress progress;
  int64_t blockIndex = 0;         // of the current stored file
  const InternalCheck* failure = nullptr;  // the first broken invariant
  Allocator allocator;            // where this context's memory came from
};

// Unpacking's per-block state.
struct BlockDecoder {
  BlockBuffers buffers;
  ModelSet models;                // models.wideQueue: the queue form (set from the processor)
  InverseWalk walk;
};

struct DecoderContext {
  BlockDecoder block;
  RangeCoder rc;
  Progress progress;
  int64_t blockIndex = 0;
  const uint8_t* output = nullptr;  // the last decoded block's bytes (inside the buffers)
  const InternalCheck* failure = nullptr;
  Allocator allocator;
};

// Bytes a context for blocks of up to blockSize (1 .. kMaxBlockSize) bytes holds.
size_t EncoderContextBytes(int32_t blockSize);
size_t DecoderContextBytes(int32_t blockSize);
// A context sized for blockSize, its memory from allocator; nullptr when memory ran out (then
// nothing stays allocated).
EncoderContext* CreateEncoder(int32_t blockSize, const Allocator& allocator = Allocator{});
DecoderContext* CreateDecoder(int32_t blockSize, const Allocator& allocator = Allocator{});
void DestroyEncoder(EncoderContext* context);  // null is allowed
void DestroyDecoder(DecoderContext* context);
// Packing's per-block state alone (for a worker thread): its bytes, and making and freeing it.
// CreateBlockEncoder returns false when memory ran out (then nothing stays allocated).
size_t BlockEncoderBytes(int32_t blockSize);
bool CreateBlockEncoder(BlockEncoder& block, int32_t blockSize,
                        const Allocator& allocator = Allocator{});
void DestroyBlockEncoder(BlockEncoder& block, const Allocator& allocator = Allocator{});
// Unpacking's per-block state alone, with the queue form wideQueue.
bool CreateBlockDecoder(BlockDecoder& block, int32_t blockSize, bool wideQueue,
                        const Allocator& allocator = Allocator{});
void DestroyBlockDecoder(BlockDecoder& block, const Allocator& allocator = Allocator{});

// What a block's way through the stages came to, and with it what the pack and unpack drivers
// above them (pack.h, unpack.h) came to: one type from the block stage up to the codes of
// quen.h, into which the buffer and callback adapters turn it. The decoding calls return a
// block's length n >= 1 or one of these.
enum BlockResult : int32_t {
  kBlockOk = 0,               // coded; a driver: its run is done
  kBlockEnd = 0,              // decoded: the block that ends a stored file (a driver: whole)
  kBlockDamaged = -1,         // rc.status says why (kStatusTruncated: the input ended inside)
  kBlockNeedInput = -2,       // the input at hand ended before the block did, its end not declared
  kBlockInternalError = -3,   // context.failure says which invariant broke
  kBlockStopped = -4,         // a callback of the caller asked to stop
  kBlockPaused = -5,          // the pack driver: every input byte at hand is taken
  kBlockNeedOutput = -6,      // coded or decoded bytes wait for the caller's output room
  kBlockNoMemory = -7,        // holding the caller's input: the allocator returned null
  kBlockOverLimit = -8,       // holding the caller's input would pass the memory limit
};

// Packing. The coded bytes go to drain whenever the output buffer fills and at a stored file's
// end; drain must take them all.
void SetEncoderOutput(EncoderContext& context, RcDrainFn drain, void* opaque);
// Before every stored file: the coder starts afresh and blocks count from 0.
void BeginEncodeStream(EncoderContext& context);
// Where the caller puts a block of up to blockSize bytes before EncodeBlock.
inline uint8_t* EncoderText(EncoderContext& context) { return context.block.buffers.Text(); }

// Codes the block EncoderText[0..n-1] (0 <= n <= blockSize); n = 0 ends the stored file and
// drains every coded byte. kBlockInternalError: an invariant broke (context.failure says
// which); the stream is worthless then.
BlockResult EncodeBlock(EncoderContext& context, int32_t n);
// The same on the parts: the block's state, the stream's coder, and the marks.
BlockResult EncodeBlock(RangeCoder& rc, BlockEncoder& block, int32_t n, const Progress& progress,
                         int64_t blockIndex, const InternalCheck** failure);

// Unpacking. The coded bytes come from [in, in + count) and then from refill (may be null);
// inputEnds says the archive ends after them. Clears the damage status.
void SetDecoderInput(DecoderContext& context, const uint8_t* in, size_t count, bool inputEnds,
                     RcRefillFn refill, void* opaque);
void BeginDecodeStream(DecoderContext& context);

// Decodes the next block of the current stored file. Returns its length n >= 1 with its bytes at
// context.output (valid until the next call), or a BlockResult. walk = false checks the block
// but skips the inverse walk (its bytes are not wanted; output is null). kBlockNeedInput: the
// state at the block's start can be restored (a copy of context.rc taken before the call, with
// in pointing at the same unread bytes followed by more) and the block decoded again.
int32_t DecodeBlock(DecoderContext& context, bool walk);
// The same in two parts, for a walk on another thread. DecodeChecked decodes and checks the next
// block into block's buffers (the stream's coder rc, the models of block): n >= 1 with the row of
// its last position in *primary, or a BlockResult as for DecodeBlock; it reports nothing.
// WalkBlock undoes the transform of such a block: true with its bytes at *output (inside block's
// buffers), false when its rows form no single chain (damage: kStatusBadChain).
int32_t DecodeChecked(RangeCoder& rc, BlockDecoder& block, int32_t* primary,
                      const InternalCheck** failure);
bool WalkBlock(BlockDecoder& block, int32_t n, int32_t primary, const uint8_t** output);
