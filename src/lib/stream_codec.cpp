// SPDX-License-Identifier: MIT
// One stored file's coded stream through caller buffers, as adapters onto the pack and unpack
// drivers: the caller's input read into blocks, coded bytes held until the output has room;
// coded input held until a block decodes whole, decoded bytes handed out as the output has
// room; the codes of quen.h for the drivers' results. Relies on the contexts of
// lib/context.h, the drivers (lib/pack.h, lib/unpack.h) and the block bound of lib/bound.h.
#include "lib/stream_codec.h"

#include <algorithm>
#include <cstring>

#include "coder/distance.h"
#include "lib/bound.h"
#include "lib/unpack.h"

namespace {

// ---- Output and input held for the caller -------------------------------------------------

// Makes room for extra more bytes after data + size, moving the unread bytes to the front when
// that is enough and growing the buffer geometrically otherwise, to at most most bytes.
// QUEN_OK, QUEN_ERROR_MEMORY_LIMIT (more than most needed) or QUEN_ERROR_MEMORY.
int Reserve(PendingBytes& p, size_t extra, const Allocator& a, size_t most = SIZE_MAX) {
  if (p.pos > 0 && (p.pos == p.size || p.capacity - p.size < extra)) {
    std::memmove(p.data, p.data + p.pos, p.size - p.pos);
    p.size -= p.pos;
    p.pos = 0;
  }
  if (p.capacity - p.size >= extra) return QUEN_OK;
  if (extra > most - p.size) return QUEN_ERROR_MEMORY_LIMIT;
  size_t capacity = std::min(std::max<size_t>({p.capacity * 2, p.size + extra, 4096}), most);
  uint8_t* grown = static_cast<uint8_t*>(a.Allocate(capacity));
  if (grown == nullptr) return QUEN_ERROR_MEMORY;
  if (p.size > 0) std::memcpy(grown, p.data, p.size);
  a.Free(p.data);
  p.data = grown;
  p.capacity = capacity;
  return QUEN_OK;
}

void Clear(PendingBytes& p) { p.size = p.pos = 0; }

void Release(PendingBytes& p, const Allocator& a) {
  a.Free(p.data);
  p = PendingBytes{};
}

size_t Unread(const PendingBytes& p) { return p.size - p.pos; }

// Copies what fits of [bytes, bytes + count) to out; returns how many.
size_t CopyOut(quen_out_buffer& out, const uint8_t* bytes, size_t count) {
  size_t n = std::min(count, out.size - out.pos);
  if (n > 0) std::memcpy(static_cast<uint8_t*>(out.dst) + out.pos, bytes, n);
  out.pos += n;
  return n;
}

// ---- Encoding -----------------------------------------------------------------------------

// The coder's drain: into the caller's output while it has room, the rest held.
void DrainCoded(void* opaque, const uint8_t* bytes, size_t count) {
  StreamEncoder& e = *static_cast<StreamEncoder*>(opaque);
  e.progress.coded += count;
  size_t n = Unread(e.pending) == 0 ? CopyOut(*e.out, bytes, count) : 0;
  if (n == count) return;
  if (Reserve(e.pending, count - n, e.allocator) != QUEN_OK) {
    e.error = QUEN_ERROR_MEMORY;
    return;
  }
  std::memcpy(e.pending.data + e.pending.size, bytes + n, count - n);
  e.pending.size += count - n;
}

// The context for the current block size, within the memory limit (which counts the workers
// only where they are used, in PrepareEncoder).
int MakeEncoderContext(StreamEncoder& e) {
  if (e.context == nullptr || e.context->block.buffers.capacity != e.blockSize) {
    DestroyEncoder(e.context);
    e.context = nullptr;
    if (e.memoryLimit != 0 && EncoderContextBytes(e.blockSize) > e.memoryLimit) {
      return QUEN_ERROR_MEMORY_LIMIT;
    }
    e.context = CreateEncoder(e.blockSize, e.allocator);
    if (e.context == nullptr) return QUEN_ERROR_MEMORY;
  }
  e.progress.encoding = true;
  e.progress.coder = &e.context->rc;
  e.context->progress = ForwardProgress(e.progress);
  return QUEN_OK;
}

// The caller's buffers as the pack driver's one file: read takes what in holds (pausing while
// more may come), and coding waits while coded bytes are pending for the caller's output.
int32_t ReadPushed(void* opaque, uint8_t* into, int32_t max, bool*) {
  StreamEncoder& e = *static_cast<StreamEncoder*>(opaque);
  quen_in_buffer& in = *e.in;
  const size_t n = std::min(in.size - in.pos, static_cast<size_t>(max));
  if (n == 0) return e.end ? 0 : kReadPause;
  std::memcpy(into, static_cast<const uint8_t*>(in.src) + in.pos, n);
  in.pos += n;
  return static_cast<int32_t>(n);
}

bool NextPushed(void* opaque, bool*) {
  StreamEncoder& e = *static_cast<StreamEncoder*>(opaque);
  const bool first = !e.given;
  e.given = true;
  return first;
}

bool TurnPushed(void*, int64_t) { return true; }

bool OutputBlocked(void* opaque) {
  return Unread(static_cast<StreamEncoder*>(opaque)->pending) > 0;
}

int StartEncoding(StreamEncoder& e) {
  if (int r = PrepareEncoder(e)) return r;
  SetEncoderOutput(*e.context, DrainCoded, &e);
  e.started = true;
  e.ended = false;
  e.given = false;
  return QUEN_OK;
}

}  // namespace

int QuenStatus(BlockResult result, Status damage) {
  switch (result) {
    case kBlockOk: return QUEN_STREAM_END;
    case kBlockPaused: return QUEN_OK;
    case kBlockNeedInput: return QUEN_NEED_INPUT;
    case kBlockNeedOutput: return QUEN_NEED_OUTPUT;
    case kBlockDamaged:
      return damage == kStatusTruncated ? QUEN_ERROR_TRUNCATED : QUEN_ERROR_DAMAGED;
    case kBlockStopped: return QUEN_ERROR_STOPPED;
    case kBlockNoMemory: return QUEN_ERROR_MEMORY;
    case kBlockOverLimit: return QUEN_ERROR_MEMORY_LIMIT;
    case kBlockInternalError: break;
  }
  return QUEN_ERROR_INTERNAL;
}


int EncodeStream(StreamEncoder& e, quen_out_buffer& out, quen_in_buffer& in, bool end) {
  if (e.error != QUEN_OK) return e.error;
  if (!e.started && (e.error = StartEncoding(e)) != QUEN_OK) return e.error;
  e.out = &out;
  e.in = &in;
  e.end = end;
  const PackSource source{ReadPushed, NextPushed, TurnPushed, TurnPushed, &e, OutputBlocked};
  for (;;) {
    e.pending.pos += CopyOut(out, e.pending.data + e.pending.pos, Unread(e.pending));
    if (Unread(e.pending) > 0) return QUEN_NEED_OUTPUT;
    if (e.ended) {
      e.started = false;
      return QUEN_STREAM_END;
    }
    const BlockResult r = RunPack(*e.context, e.pipeline, e.run, source);
    if (e.error != QUEN_OK) return e.error;  // the drain ran out of memory
    if (r == kBlockPaused) return QUEN_OK;  // all of in is taken
    if (r == kBlockOk) e.ended = true;
    if (r != kBlockOk && r != kBlockNeedOutput) return e.error = QuenStatus(r, kStatusOk);
  }
}

void ResetEncoder(StreamEncoder& e) {
  AbandonPack(e.pipeline, e.run);
  e.started = e.ended = e.given = false;
  e.error = QUEN_OK;
  Clear(e.pending);
}

void ReleaseEncoder(StreamEncoder& e) {
  DestroyPackPipeline(e.pipeline);
  e.pipeline = nullptr;
  DestroyEncoder(e.context);
  e.context = nullptr;
  Release(e.pending, e.allocator);
}

namespace {

// The coded bytes of the stream so far. Packing: those drained and those in the coder's buffer
// (the context's coder, which codes the stream whose marks are reported; a stream coded ahead
// brings its buffered bytes only when its turn comes). Unpacking: those the coder has read.
uint64_t CodedSoFar(const ProgressSink& sink) {
  uint64_t at = sink.coded;
  if (sink.coder != nullptr && sink.encoding) {
    at += static_cast<uint64_t>(sink.coder->out - sink.coder->outBegin);
  } else if (sink.coder != nullptr && sink.inputAt != nullptr) {
    at = sink.inputBaseOffset + (sink.inputBase != nullptr ? *sink.inputBase : 0) +
         static_cast<uint64_t>(sink.coder->in - sink.inputAt);
  }
  return at >= sink.codedBase ? at - sink.codedBase : 0;
}

void ForwardReport(void* opaque, int64_t block, ProgressPhase phase, int32_t length) {
  ProgressSink& sink = *static_cast<ProgressSink*>(opaque);
  if (sink.fn != nullptr) {
    sink.fn(sink.opaque, static_cast<uint64_t>(block), static_cast<int>(phase));
  }
  if (sink.bytesFn == nullptr) return;
  // A stream's first report: packing counts afresh from there (the coder's buffer is empty
  // between streams, so what it holds then is this stream's).
  if (block == 0 && phase != kPhaseSorted) {
    sink.plain = 0;
    if (sink.encoding) sink.codedBase = sink.coded;
  }
  if (phase != kPhaseSorted) sink.plain += static_cast<uint64_t>(length);
  const uint64_t coded = CodedSoFar(sink);
  // Packing reads the file and writes coded bytes; unpacking the other way round.
  sink.bytesFn(sink.bytesOpaque, static_cast<uint64_t>(block), static_cast<int>(phase),
               sink.encoding ? sink.plain : coded, sink.encoding ? coded : sink.plain);
}

}  // namespace

void SetCodedInput(ProgressSink& sink, const RangeCoder& coder, const uint8_t* at, uint64_t base,
                   const uint64_t* moving, uint64_t start) {
  sink.coder = &coder;
  sink.inputAt = at;
  sink.inputBaseOffset = base;
  sink.inputBase = moving;
  sink.codedBase = start;
}

Progress ForwardProgress(const ProgressSink& sink) {
  Progress p;
  if (sink.fn != nullptr || sink.bytesFn != nullptr) {
    p.sized = ForwardReport;
    p.opaque = const_cast<ProgressSink*>(&sink);
  }
  return p;
}

size_t EncoderBytes(int32_t blockSize, uint64_t threads) {
  size_t bytes = EncoderContextBytes(blockSize);
  if (threads > 0) bytes += PackPipelineBytes(blockSize, static_cast<int32_t>(threads));
  return bytes;
}

size_t DecoderBytes(int32_t blockSize, uint64_t threads) {
  return DecoderContextBytes(blockSize) +
         (threads > 0 ? UnpackPipelineBytes(blockSize, static_cast<int32_t>(threads)) : 0);
}

int PrepareEncoder(StreamEncoder& e) {
  if (e.memoryLimit != 0 && EncoderBytes(e.blockSize, e.threads) > e.memoryLimit) {
    return QUEN_ERROR_MEMORY_LIMIT;
  }
  if (int r = MakeEncoderContext(e)) return r;
  if (e.pipeline != nullptr && (e.pipelineBlockSize != e.blockSize || e.pipelineThreads != e.threads)) {
    DestroyPackPipeline(e.pipeline);
    e.pipeline = nullptr;
  }
  if (e.pipeline == nullptr && e.threads > 0) {
    e.pipeline = CreatePackPipeline(e.blockSize, static_cast<int32_t>(e.threads));
    e.pipelineBlockSize = e.blockSize;
    e.pipelineThreads = e.threads;
  }
  return QUEN_OK;
}

// ---- Decoding -----------------------------------------------------------------------------

namespace {

// The most coded bytes one block of a sound stream takes, the coder's priming included.
size_t BlockNeed(int32_t blockSize) {
  return static_cast<size_t>(BlockBytes(static_cast<uint64_t>(blockSize))) + 16;
}

// Decodes the next block into block from [bytes, bytes + count); sets *used to the bytes it
// took. kBlockNeedInput: the coder is back at the block's start.
int32_t TryBlock(StreamDecoder& d, BlockDecoder& block, const uint8_t* bytes, size_t count,
                 bool inputEnds, size_t* used, int32_t* primary) {
  DecoderContext& c = *d.context;
  d.atBlockStart = c.rc;
  SetDecoderInput(c, bytes, count, inputEnds, nullptr, nullptr);
  SetCodedInput(d.progress, c.rc, bytes, d.codedUsed, nullptr, 0);
  const int32_t n = DecodeChecked(c.rc, block, primary, &c.failure);
  if (n == kBlockNeedInput) {
    c.rc = d.atBlockStart;
    return n;
  }
  *used = static_cast<size_t>(c.rc.in - bytes);
  d.blockBytes = std::max(d.blockBytes, *used);
  d.codedUsed += *used;
  return n;
}

// The held size at which to try again a block that held bytes did not finish: four times as
// many, at least 64 KiB, at most the block's bound.
size_t NextAttempt(size_t held, size_t need) {
  return std::min(std::max<size_t>(4 * held, size_t{1} << 16), need);
}

// Appends count bytes of in to the held input; its buffer and the context stay within the
// memory limit.
int Hold(StreamDecoder& d, quen_in_buffer& in, size_t count) {
  if (count == 0) return QUEN_OK;
  size_t most = SIZE_MAX;
  if (d.memoryLimit != 0) {
    const uint64_t context = DecoderContextBytes(d.blockSize) + d.heldElsewhere;
    const uint64_t room = d.memoryLimit > context ? d.memoryLimit - context : 0;
    most = static_cast<size_t>(std::min<uint64_t>(room, SIZE_MAX));
  }
  if (int r = Reserve(d.held, count, d.allocator, most)) return r;
  std::memcpy(d.held.data + d.held.size, static_cast<const uint8_t*>(in.src) + in.pos, count);
  d.held.size += count;
  in.pos += count;
  return QUEN_OK;
}

// Hold's failure as a block result.
int32_t HoldResult(int r) {
  return r == QUEN_ERROR_MEMORY_LIMIT ? kBlockOverLimit : kBlockNoMemory;
}

// The unpack driver's decode for the caller's buffers (d.in, d.end). With nothing held it reads
// the caller's bytes in place; what is too short for a block is held. A block is tried once an
// eighth more bytes are held than the largest block of the stream took so far, then again each
// time the held bytes have grown fourfold (up to a whole block's bound) or the input's end is
// declared, so a block is started at most a few times (a decoding that runs out of input starts
// the block over).
int32_t DecodePushed(void* opaque, BlockDecoder& block, int32_t* primary) {
  StreamDecoder& d = *static_cast<StreamDecoder*>(opaque);
  quen_in_buffer& in = *d.in;
  const bool end = d.end;
  const size_t need = BlockNeed(d.blockSize);
  const uint8_t* src = static_cast<const uint8_t*>(in.src);
  if (Unread(d.held) == 0 && !end && in.size - in.pos < d.nextAttempt) {
    int r = Hold(d, in, in.size - in.pos);
    return r != QUEN_OK ? HoldResult(r) : kBlockNeedInput;
  }
  if (Unread(d.held) == 0) {
    size_t used = 0;
    int32_t n = TryBlock(d, block, src + in.pos, in.size - in.pos, end, &used, primary);
    if (n != kBlockNeedInput) {
      in.pos += used;
      d.nextAttempt = std::min(d.blockBytes + d.blockBytes / 8, need);
      return n;
    }
    d.nextAttempt = NextAttempt(in.size - in.pos, need);
    if (int r = Hold(d, in, in.size - in.pos)) return HoldResult(r);
    return kBlockNeedInput;
  }
  for (;;) {
    const size_t target = end ? need : d.nextAttempt;
    const size_t take = std::min(in.size - in.pos, target - std::min(target, Unread(d.held)));
    if (int r = Hold(d, in, take)) return HoldResult(r);
    const bool inputEnds = end && in.pos == in.size;
    const size_t held = Unread(d.held);
    if (!inputEnds && held < target) return kBlockNeedInput;
    size_t used = 0;
    int32_t n = TryBlock(d, block, d.held.data + d.held.pos, held, inputEnds, &used, primary);
    if (n != kBlockNeedInput) {
      d.held.pos += used;
      d.nextAttempt = std::min(d.blockBytes + d.blockBytes / 8, need);
      return n;
    }
    // SAFETY: a sound block never needs more than its bound; past it the stream is damage.
    if (held >= need) return kBlockDamaged;
    d.nextAttempt = NextAttempt(held, need);
  }
}

// The caller's output: what fits of the block's bytes.
size_t EmitPushed(void* opaque, const uint8_t* bytes, size_t count, bool*) {
  return CopyOut(*static_cast<StreamDecoder*>(opaque)->out, bytes, count);
}

}  // namespace

int PrepareDecoder(StreamDecoder& d, int32_t blockSize) {
  d.blockSize = blockSize;
  if (d.context != nullptr && d.context->block.buffers.capacity == blockSize) return QUEN_OK;
  DestroyDecoder(d.context);
  d.context = nullptr;
  // SAFETY: the block size may come from a hostile header; it is weighed before any allocation.
  if (d.memoryLimit != 0 && DecoderContextBytes(blockSize) + d.heldElsewhere > d.memoryLimit) {
    return QUEN_ERROR_MEMORY_LIMIT;
  }
  d.context = CreateDecoder(blockSize, d.allocator);
  return d.context == nullptr ? QUEN_ERROR_MEMORY : QUEN_OK;
}

int DecodeStream(StreamDecoder& d, quen_out_buffer& out, quen_in_buffer& in, bool end) {
  if (d.error != QUEN_OK) return d.error;
  if (!d.started) {
    if ((d.error = PrepareDecoder(d, d.blockSize)) != QUEN_OK) return d.error;
    ApplyDecoderParams(d);
    BeginDecodeStream(*d.context);
    BeginUnpack(*d.context, d.walk ? DecoderPipeline(d) : nullptr, d.run);
    d.started = true;
    // The first block is tried once half a block's worth of input is held (typical data codes
    // to less): each try that runs out of input decodes all it holds for nothing.
    const size_t half = std::max<size_t>(size_t{1} << 16, static_cast<size_t>(d.blockSize) / 2);
    d.nextAttempt = std::min(BlockNeed(d.blockSize), half);
    d.blockBytes = 0;
    d.codedUsed = 0;
  }
  d.in = &in;
  d.out = &out;
  d.end = end;
  const BlockResult r = RunUnpack(*d.context, d.walk ? d.pipeline : nullptr, d.run,
                                  UnpackIo{DecodePushed, EmitPushed, &d, d.walk});
  if (r == kBlockEnd) d.started = false;
  if (r == kBlockDamaged) d.damage = d.run.damage;
  const int code = QuenStatus(r, d.run.damage);
  if (quen_is_error(code)) d.error = code;
  return code;
}

bool TakeByte(StreamDecoder& d, quen_in_buffer& in, uint8_t* byte) {
  if (Unread(d.held) > 0) {
    *byte = d.held.data[d.held.pos++];
    return true;
  }
  if (in.pos == in.size) return false;
  *byte = static_cast<const uint8_t*>(in.src)[in.pos++];
  return true;
}

void ResetDecoder(StreamDecoder& d) {
  AbandonUnpack(d.pipeline, d.run);
  d.run = UnpackRun{};
  d.started = false;
  d.damage = kStatusOk;
  d.error = QUEN_OK;
  d.walk = true;
  Clear(d.held);
}

void ApplyDecoderParams(StreamDecoder& d) {
  d.context->progress = ForwardProgress(d.progress);
  d.context->block.models.wideQueue = d.wideQueue && DcWideQueueAvailable();
}

UnpackPipeline* DecoderPipeline(StreamDecoder& d) {
  if (d.pipeline != nullptr &&
      (d.pipelineBlockSize != d.blockSize || d.pipelineThreads != d.threads)) {
    DestroyUnpackPipeline(d.pipeline);
    d.pipeline = nullptr;
  }
  const bool fits = d.memoryLimit == 0 ||
                    DecoderBytes(d.blockSize, d.threads) + d.heldElsewhere <= d.memoryLimit;
  if (d.pipeline == nullptr && d.threads > 0 && fits) {
    d.pipeline = CreateUnpackPipeline(d.blockSize, static_cast<int32_t>(d.threads));
    d.pipelineBlockSize = d.blockSize;
    d.pipelineThreads = d.threads;
  }
  return d.pipeline;
}

void ReleaseDecoder(StreamDecoder& d) {
  DestroyUnpackPipeline(d.pipeline);
  d.pipeline = nullptr;
  DestroyDecoder(d.context);
  d.context = nullptr;
  Release(d.held, d.allocator);
}
