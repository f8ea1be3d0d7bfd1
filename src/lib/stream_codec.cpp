// SPDX-License-Identifier: MIT
// One stored file's coded stream through caller buffers: blocks gathered from the input and
// coded, coded bytes held until the output has room; coded input held until a block decodes
// whole, decoded bytes handed out as the output has room. Relies on the contexts and block
// pipeline of lib/context.h and the block bound of lib/bound.h.
#include "lib/stream_codec.h"

#include <algorithm>
#include <cstring>

#include "coder/distance.h"
#include "lib/bound.h"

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

int StartEncoding(StreamEncoder& e) {
  if (int r = MakeEncoderContext(e)) return r;
  SetEncoderOutput(*e.context, DrainCoded, &e);
  BeginEncodeStream(*e.context);
  e.started = true;
  e.ended = false;
  e.filled = 0;
  return QUEN_OK;
}

// Codes the block of e.filled bytes (0: the stream's end).
int CodeBlock(StreamEncoder& e) {
  if (EncodeBlock(*e.context, e.filled) != kEncodeOk) return QUEN_ERROR_INTERNAL;
  if (e.filled == 0) e.ended = true;
  e.filled = 0;
  return e.error;
}

}  // namespace


int EncodeStream(StreamEncoder& e, quen_out_buffer& out, quen_in_buffer& in, bool end) {
  if (e.error != QUEN_OK) return e.error;
  if (!e.started && (e.error = StartEncoding(e)) != QUEN_OK) return e.error;
  e.out = &out;
  for (;;) {
    e.pending.pos += CopyOut(out, e.pending.data + e.pending.pos, Unread(e.pending));
    if (Unread(e.pending) > 0) return QUEN_NEED_OUTPUT;
    if (e.ended) {
      e.started = false;
      return QUEN_STREAM_END;
    }
    const size_t room = static_cast<size_t>(e.blockSize - e.filled);
    const size_t take = std::min(room, in.size - in.pos);
    if (take > 0) {
      std::memcpy(EncoderText(*e.context) + e.filled, static_cast<const uint8_t*>(in.src) + in.pos,
                  take);
      e.filled += static_cast<int32_t>(take);
      in.pos += take;
    }
    // A full block is coded at once; a short one only as the last.
    if (e.filled < e.blockSize && !end) return QUEN_OK;
    if ((e.error = CodeBlock(e)) != QUEN_OK) return e.error;
    // A full last block is followed by the block of length 0 on the next round.
  }
}

void ResetEncoder(StreamEncoder& e) {
  e.started = e.ended = false;
  e.filled = 0;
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

int DamageCode(const DecoderContext& c) {
  return c.rc.status == kStatusTruncated ? QUEN_ERROR_TRUNCATED : QUEN_ERROR_DAMAGED;
}

// Decodes the next block from [bytes, bytes + count); sets *used to the bytes it took.
// QUEN_OK: a block (pending in d.block) or the stream's end (d.finished); QUEN_NEED_INPUT: the
// coder is back at the block's start.
int TryBlock(StreamDecoder& d, const uint8_t* bytes, size_t count, bool inputEnds, size_t* used) {
  DecoderContext& c = *d.context;
  d.atBlockStart = c.rc;
  SetDecoderInput(c, bytes, count, inputEnds, nullptr, nullptr);
  SetCodedInput(d.progress, c.rc, bytes, d.codedUsed, nullptr, 0);
  const int32_t n = DecodeBlock(c, d.walk);
  if (n == kDecodeNeedInput) {
    c.rc = d.atBlockStart;
    return QUEN_NEED_INPUT;
  }
  *used = static_cast<size_t>(c.rc.in - bytes);
  d.blockBytes = std::max(d.blockBytes, *used);
  d.codedUsed += *used;
  if (n == kDecodeInternalError) return QUEN_ERROR_INTERNAL;
  if (n < 0 || c.rc.pastEnd) {
    d.damage = c.rc.status;
    return DamageCode(c);
  }
  if (n == 0) {
    d.finished = true;
  } else if (d.walk) {
    d.block = c.output;
    d.blockLength = static_cast<size_t>(n);
    d.blockPos = 0;
  }
  return QUEN_OK;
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
    const uint64_t context = DecoderContextBytes(d.blockSize);
    const uint64_t room = d.memoryLimit > context ? d.memoryLimit - context : 0;
    most = static_cast<size_t>(std::min<uint64_t>(room, SIZE_MAX));
  }
  if (int r = Reserve(d.held, count, d.allocator, most)) return r;
  std::memcpy(d.held.data + d.held.size, static_cast<const uint8_t*>(in.src) + in.pos, count);
  d.held.size += count;
  in.pos += count;
  return QUEN_OK;
}

// Decodes the next block. With nothing held it reads the caller's bytes in place; what is too
// short for a block is held. A block is tried once an eighth more bytes are held than the
// largest block of the stream took so far, then again each time the held bytes have grown
// fourfold (up to a whole block's bound) or the input's end is declared, so a block is started
// at most a few times (a decoding that runs out of input starts the block over).
int NextBlock(StreamDecoder& d, quen_in_buffer& in, bool end) {
  const size_t need = BlockNeed(d.blockSize);
  const uint8_t* src = static_cast<const uint8_t*>(in.src);
  if (Unread(d.held) == 0 && !end && in.size - in.pos < d.nextAttempt) {
    int r = Hold(d, in, in.size - in.pos);
    return r != QUEN_OK ? r : QUEN_NEED_INPUT;
  }
  if (Unread(d.held) == 0) {
    size_t used = 0;
    int r = TryBlock(d, src + in.pos, in.size - in.pos, end, &used);
    if (r != QUEN_NEED_INPUT) {
      in.pos += used;
      d.nextAttempt = std::min(d.blockBytes + d.blockBytes / 8, need);
      return r;
    }
    d.nextAttempt = NextAttempt(in.size - in.pos, need);
    if ((r = Hold(d, in, in.size - in.pos)) != QUEN_OK) return r;
    return QUEN_NEED_INPUT;
  }
  for (;;) {
    const size_t target = end ? need : d.nextAttempt;
    const size_t take = std::min(in.size - in.pos, target - std::min(target, Unread(d.held)));
    int r = Hold(d, in, take);
    if (r != QUEN_OK) return r;
    const bool inputEnds = end && in.pos == in.size;
    const size_t held = Unread(d.held);
    if (!inputEnds && held < target) return QUEN_NEED_INPUT;
    size_t used = 0;
    r = TryBlock(d, d.held.data + d.held.pos, held, inputEnds, &used);
    if (r != QUEN_NEED_INPUT) {
      d.held.pos += used;
      d.nextAttempt = std::min(d.blockBytes + d.blockBytes / 8, need);
      return r;
    }
    // SAFETY: a sound block never needs more than its bound; past it the stream is damage.
    if (held >= need) return QUEN_ERROR_DAMAGED;
    d.nextAttempt = NextAttempt(held, need);
  }
}

}  // namespace

int PrepareDecoder(StreamDecoder& d, int32_t blockSize) {
  d.blockSize = blockSize;
  if (d.context != nullptr && d.context->block.buffers.capacity == blockSize) return QUEN_OK;
  DestroyDecoder(d.context);
  d.context = nullptr;
  // SAFETY: the block size may come from a hostile header; it is weighed before any allocation.
  if (d.memoryLimit != 0 && DecoderContextBytes(blockSize) > d.memoryLimit) {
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
    d.started = true;
    d.finished = false;
    d.nextAttempt = d.blockBytes = 0;
    d.codedUsed = 0;
    d.blockLength = d.blockPos = 0;
  }
  for (;;) {
    d.blockPos += CopyOut(out, d.block + d.blockPos, d.blockLength - d.blockPos);
    if (d.blockPos < d.blockLength) return QUEN_NEED_OUTPUT;
    if (d.finished) {
      d.started = false;
      return QUEN_STREAM_END;
    }
    const int r = NextBlock(d, in, end);
    if (r == QUEN_NEED_INPUT) return r;
    if (r != QUEN_OK) return d.error = r;
  }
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
  d.started = d.finished = false;
  d.damage = kStatusOk;
  d.error = QUEN_OK;
  d.walk = true;
  d.blockLength = d.blockPos = 0;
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
  const bool fits = d.memoryLimit == 0 || DecoderBytes(d.blockSize, d.threads) <= d.memoryLimit;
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
