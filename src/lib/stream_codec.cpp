// SPDX-License-Identifier: MIT
// One stored file's coded stream through caller buffers, as adapters onto the pack and unpack
// drivers: the caller's input read into blocks, coded bytes held until the output has room;
// coded input held until a block decodes whole, decoded bytes handed out as the output has
// room; the codes of quen.h for the drivers' results; and the bound on the coded size. Relies
// on the contexts of lib/context.h and the drivers (lib/pack.h, lib/unpack.h).
#include "lib/stream_codec.h"

#include <algorithm>
#include <cstring>

#include "coder/distance.h"
#include "lib/unpack.h"

namespace {

// ---- The bound --------------------------------------------------------------------------
//
// Costs are in 1/1024 bit. Between decisions the coder's range is at least 2^14. A decision
// scales the range by floor(range / T) * f / range, each byte shifted out scales it by 256 and
// a cut keeps at least floor(range / 2) of it; the range ends at most 2^32, so 8 x (bytes
// shifted out) is at most the sum over decisions of -log2 of their scale factors and cuts.
// - A 12-bit decision (T = 4096): range / T >= 4, so the floor loses at most log2(5/4). The
//   least probability of a prefix decision (the mean of a rate-6 and a rate-3 probability, each
//   within 63..4033 and 7..4089) is 35/4096, of a low bit 255/4096.
// - A small symbol: T, the sum of two totals below 4096, is at most 8190 and f >= 2 (every count
//   stays >= 1); range / T >= 2, so the floor loses at most log2(3/2).
// - Cuts: after a decision the range is at least 4 (2 x 2, or 4 x 35); a cut then keeps at
//   least 2/5 of it, the shift after it makes it at least 512, and a second cut keeps at least
//   511/1024 and the next shift ends the call. So a decision pays for at most two cuts,
//   log2(5/2) + log2(1024/511) bits.
constexpr uint64_t kPrefixCost = 9746;  // log2(4096/35) + log2(5/4) + cuts = 9.5174 bits
constexpr uint64_t kLowBitCost = 6812;  // log2(4096/255) + log2(5/4) + cuts = 6.6523 bits
constexpr uint64_t kSmallCost = 15268;  // log2(8190/2) + log2(3/2) + cuts = 14.9094 bits

// Bit length of v: 0 for 0, b for 2^(b-1) <= v < 2^b.
uint64_t BitLength(uint64_t v) { return v == 0 ? 0 : 64 - static_cast<uint64_t>(__builtin_clzll(v)); }

// A number of bit length b <= 3 takes one prefix decision and a small symbol; a longer one
// b - 2 prefix decisions and b - 1 low bits. Non-decreasing in b.
uint64_t NumberCost(uint64_t b) {
  if (b <= 3) return kPrefixCost + kSmallCost;
  return (b - 2) * kPrefixCost + (b - 1) * kLowBitCost;
}

// Bytes shifted out for a block of n >= 1 bytes. Its numbers: the length n, 256 first positions
// + 1 or absent marks (each at most n), at most 128 absent-run counts (at most 255), a distance
// per run end and the primary index (below n). For the m <= n distances d, NumberCost(b) <=
// (kPrefixCost + kLowBitCost) b + NumberCost(0) and b <= 1 + log2(d + 1). The distances of one
// byte value's run ends are gaps between its occurrences, so they sum to at most n, and all of
// them to at most 256 n; by concavity the sum of log2(d + 1) is then at most n log2(257), so the
// bit lengths sum to at most (1 + log2 257) n, 9222/1024 n rounded up (and to n x BitLength(n)).
uint64_t BlockBytes(uint64_t n) {
  const uint64_t b = BitLength(n);
  uint64_t units = (2 + 256) * NumberCost(b) + 128 * NumberCost(8);
  const uint64_t bitSum = std::min(n * b, (n * 9222 + 1023) / 1024);
  units += (kPrefixCost + kLowBitCost) * bitSum + NumberCost(0) * n;
  return (units + 8191) / 8192;
}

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

uint64_t CodedBound(uint64_t inputSize, int32_t blockSize) {
  const uint64_t size = static_cast<uint64_t>(blockSize);
  const uint64_t rest = inputSize % size;
  uint64_t total = 0;
  // The flush writes four bytes; one more covers the start's range of 2^32 - 1, not 2^32.
  uint64_t fixed = (NumberCost(0) + 8191) / 8192 + 4 + 1 + (rest > 0 ? BlockBytes(rest) : 0);
  if (__builtin_mul_overflow(inputSize / size, BlockBytes(size), &total) ||
      __builtin_add_overflow(total, fixed, &total)) {
    return 0;
  }
  return total;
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

void ForwardReport(void* opaque, int64_t block, ProgressPhase phase) {
  const ProgressSink& sink = *static_cast<const ProgressSink*>(opaque);
  sink.fn(sink.opaque, static_cast<uint64_t>(block), static_cast<int>(phase));
}

}  // namespace

Progress ForwardProgress(const ProgressSink& sink) {
  Progress p;
  if (sink.fn != nullptr) {
    p.fn = ForwardReport;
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
  const int32_t n = DecodeChecked(c.rc, block, primary, &c.failure);
  if (n == kBlockNeedInput) {
    c.rc = d.atBlockStart;
    return n;
  }
  *used = static_cast<size_t>(c.rc.in - bytes);
  d.blockBytes = std::max(d.blockBytes, *used);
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
