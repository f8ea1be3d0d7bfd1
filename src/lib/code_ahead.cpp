// SPDX-License-Identifier: MIT
// Coding ahead of the turn: the held bytes and marks of later streams, the choice of a block to
// code ahead, and the take-over at the stream's turn. Relies on the pipeline's state
// (pack_pipeline.h).
#include "lib/code_ahead.h"

#include <cstdlib>
#include <cstring>

namespace {

// Grows a held array to hold one more than used items of size bytes (false: no memory).
bool Reserve(void** items, size_t* capacity, size_t used, size_t more, size_t size) {
  if (used + more <= *capacity) return true;
  size_t grown = *capacity < 1024 ? 1024 : *capacity * 2;
  while (grown < used + more) grown *= 2;
  void* bigger = std::realloc(*items, grown * size);
  if (bigger == nullptr) return false;
  *items = bigger;
  *capacity = grown;
  return true;
}

void HoldEvent(AheadCoder& a, int64_t block, int32_t phase, size_t count) {
  if (!Reserve(reinterpret_cast<void**>(&a.events), &a.eventCapacity, a.count, 1,
               sizeof(HeldEvent))) {
    a.noMemory = true;
    return;
  }
  a.events[a.count++] = HeldEvent{block, phase, count};
}

void HoldBytes(void* opaque, const uint8_t* bytes, size_t count) {
  AheadCoder& a = *static_cast<AheadCoder*>(opaque);
  if (!Reserve(reinterpret_cast<void**>(&a.bytes), &a.capacity, a.size, count, 1)) {
    a.noMemory = true;
    return;
  }
  std::memcpy(a.bytes + a.size, bytes, count);
  a.size += count;
  HoldEvent(a, 0, -1, count);
}

// A mark keeps the block's length in its count.
void HoldMark(void* opaque, int64_t block, ProgressPhase phase, int32_t length) {
  HoldEvent(*static_cast<AheadCoder*>(opaque), block, static_cast<int32_t>(phase),
            static_cast<size_t>(length));
}

// The coded bytes a stream coded ahead holds: drained, and still in its coder's buffer.
size_t HeldOf(const AheadCoder& a) {
  return a.size + static_cast<size_t>(a.rc.out - a.rc.outBegin);
}

}  // namespace

void ClearHeld(AheadCoder& a) {
  std::free(a.bytes);
  std::free(a.events);
  a.bytes = nullptr;
  a.events = nullptr;
  a.size = a.capacity = a.count = a.eventCapacity = 0;
  a.noMemory = false;
}

// A done block a worker may code ahead of its stream's turn: the next block of a later stream
// that no one codes, while the held bytes are below their bound. Null when there is none.
Slot* FindAhead(PackPipeline& p) {
  if (p.halt || p.heldBytes >= p.heldBound) return nullptr;
  Slot* best = nullptr;
  for (int32_t i = 0; i < p.slotCount; ++i) {
    Slot& slot = p.slots[i];
    if (slot.state != kSlotDone || slot.stream <= p.turnStream) continue;
    if (best != nullptr && best->stream < slot.stream) continue;
    const StreamInfo& info = InfoOf(p, slot.stream);
    if (info.busy || info.failure != nullptr || info.coded != slot.blockInStream) continue;
    if (info.coder == nullptr && p.freeCoders == nullptr) continue;
    best = &slot;
  }
  return best;
}

// Codes slot's block on its stream's own coder, ahead of the stream's turn; called and
// returning with the lock held.
void CodeAhead(PackPipeline& p, Slot& slot, std::unique_lock<std::mutex>& lock) {
  StreamInfo& info = InfoOf(p, slot.stream);
  info.busy = true;
  slot.state = kSlotCoding;
  if (info.coder == nullptr) {
    info.coder = p.freeCoders;
    p.freeCoders = info.coder->nextFree;
    RcAttachOutput(info.coder->rc, info.coder->buffer, kAheadOutputBytes, HoldBytes, info.coder);
    RcReset(info.coder->rc);
  }
  AheadCoder& a = *info.coder;
  const size_t before = HeldOf(a);
  lock.unlock();
  const InternalCheck* broken =
      CodeSlot(a.rc, Progress{nullptr, &a, HoldMark}, slot, slot.blockInStream);
  lock.lock();
  p.heldBytes += HeldOf(a) - before;
  if (p.heldBytes > p.heldPeak) p.heldPeak = p.heldBytes;
  info.failure = broken;
  ++info.coded;
  info.busy = false;
  slot.state = kSlotFree;
  p.done.notify_all();
}

bool TakeOver(PackPipeline& p, EncoderContext& c, StreamInfo& info,
              std::unique_lock<std::mutex>& lock) {
  AheadCoder& a = *info.coder;
  lock.unlock();
  size_t at = 0;
  for (size_t i = 0; i < a.count; ++i) {
    const HeldEvent& e = a.events[i];
    if (e.phase >= 0) {
      c.progress.Report(e.block, static_cast<ProgressPhase>(e.phase),
                        static_cast<int32_t>(e.count));
    } else {
      c.rc.drain(c.rc.drainOpaque, a.bytes + at, e.count);
      at += e.count;
    }
  }
  const size_t pending = static_cast<size_t>(a.rc.out - a.rc.outBegin);
  std::memcpy(c.output, a.buffer, pending);
  RangeCoder rc = a.rc;
  RcAttachOutput(rc, c.output, c.outputCapacity, c.rc.drain, c.rc.drainOpaque);
  rc.out = c.output + pending;
  c.rc = rc;
  c.blockIndex = info.coded;
  const bool whole = !a.noMemory;
  lock.lock();
  p.heldBytes -= HeldOf(a);
  ClearHeld(a);
  a.nextFree = p.freeCoders;
  p.freeCoders = &a;
  info.coder = nullptr;
  p.work.notify_all();  // below the bound again, workers may code ahead
  return whole;
}

