// SPDX-License-Identifier: MIT
// The packing pipeline on worker threads: slots of blocks, each sorted and modelled by a worker
// into records, and replayed in block order through the range coder of the block's stream. The
// stream whose turn it is (archive order) is coded by the caller's thread on the context's
// coder; a worker codes the blocks of a later stream on that stream's own coder, its coded
// bytes and marks held (bounded) until the caller reaches its turn and hands them on in order.
// The records fill a buffer of their own, then the block's text (read no more once the block is
// sorted) and then the block's position array behind the distances still to be coded. A block
// whose records outgrow all three is finished by the thread that codes it, directly on the
// coder, from where the worker stopped. Relies on the contexts, the distance coder's recorded
// form and the library's worker threads.
#include "lib/parallel.h"

#include <time.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "coder/distance.h"
#include "coder/models_inline.h"
#include "coder/record.h"
#include "lib/worker.h"

namespace {

static_assert(kGuardSize % sizeof(uint16_t) == 0, "the block's text takes 16-bit record entries");

// Record entries of a slot's own buffer: half an entry a byte (one block size of memory), and
// never fewer than the first positions of a block can take (every number before its distances),
// so that only distances spill into the position array. The position array then gives two
// entries a byte behind the distances; text takes about 1.2 to 2.8 a byte, mixed tars about 2.1,
// compressed data 8 or more. Pages of the buffer beyond what a block used are never touched.
constexpr size_t kFirstRecordEntries = 512 * kRecordsPerNumber;
size_t RecordEntries(int32_t blockSize) {
  size_t half = static_cast<size_t>(blockSize) / 2;
  return half > kFirstRecordEntries ? half : kFirstRecordEntries;
}

// Coded bytes a run holds for streams whose turn has not come, unless the caller sets another
// bound: coding of a later stream's block starts only below it.
constexpr size_t kHeldBytes = size_t{32} << 20;
// The output buffer of a stream coded ahead; the same size as the context's, so that its bytes
// reach the caller's drain in the same pieces.
constexpr size_t kAheadOutputBytes = size_t{1} << 16;

enum SlotState { kSlotFree, kSlotQueued, kSlotModelling, kSlotDone, kSlotCoding };

struct Slot {
  BlockEncoder block;
  uint16_t* records = nullptr;
  size_t recordCapacity = 0;
  // Set by the caller's thread before the slot is queued.
  int32_t n = 0;
  int64_t stream = 0;               // of PackStreams' streams
  int64_t blockInStream = 0;
  // Set by the worker before the slot is done: records[0..recordCount-1], then the block's text
  // from its start, middleCount entries, then the block's position array from its start,
  // spillCount entries; and where the worker stopped.
  size_t recordCount = 0;
  size_t middleCount = 0;
  size_t spillCount = 0;
  bool overflow = false;
  int32_t resumeAt = 0;             // with overflow: DcFinishBlock's result
  bool sorted = false;              // the sort ran to its end (the second mark is due)
  const InternalCheck* failure = nullptr;
  SlotState state = kSlotFree;      // guarded by the pipeline's mutex
};

// What a stream coded ahead of its turn handed out, in order: a mark (phase >= 0, count the
// block's length) or count drained bytes (phase < 0).
struct HeldEvent {
  int64_t block;
  int32_t phase;
  size_t count;
};

// The range coder of a stream coded ahead of its turn, and what it handed out since.
struct AheadCoder {
  RangeCoder rc{};
  uint8_t* buffer = nullptr;        // kAheadOutputBytes
  uint8_t* bytes = nullptr;         // held drained bytes
  size_t size = 0;
  size_t capacity = 0;
  HeldEvent* events = nullptr;
  size_t count = 0;
  size_t eventCapacity = 0;
  bool noMemory = false;            // a held byte or mark was lost: the run cannot go on
  AheadCoder* nextFree = nullptr;
};

// A stream between the one whose turn it is and the last one opened. The reader's fields are
// the caller's alone; the rest is guarded by the pipeline's mutex.
struct StreamInfo {
  int64_t read = 0;                 // blocks queued
  bool readDone = false;            // no more blocks come
  int64_t coded = 0;                // blocks coded, in order
  AheadCoder* coder = nullptr;      // while coded ahead of its turn
  bool busy = false;                // a worker codes its next block
  const InternalCheck* failure = nullptr;  // of a block coded ahead: no more are
};

}  // namespace

struct PackPipeline {
  int32_t blockSize = 0;
  int32_t slotCount = 0;
  Slot* slots = nullptr;
  int32_t threadCount = 0;
  pthread_t* threads = nullptr;
  std::mutex mutex;
  std::condition_variable work;   // a slot was queued or done, the turn moved, or stop
  std::condition_variable done;   // a slot is done or free, or a stream is no longer busy
  int32_t* queue = nullptr;       // slots waiting for a worker: [queueFrom, queueTo) mod slotCount
  int64_t queueFrom = 0;
  int64_t queueTo = 0;
  // Streams [turnStream, turnStream + streamCount) are tracked in streams[id % streamCount];
  // workers code ahead only streams after turnStream, which is the caller's.
  int32_t streamCount = 0;
  StreamInfo* streams = nullptr;
  int64_t turnStream = 0;
  int32_t coderCount = 0;
  AheadCoder* coders = nullptr;
  AheadCoder* freeCoders = nullptr;
  size_t heldBytes = 0;
  size_t heldBound = kHeldBytes;
  size_t heldPeak = 0;
  bool halt = false;              // a run is stopping: workers take no more work of it
  bool stop = false;
  int64_t serialNanoseconds = 0;  // the caller's thread only
};

namespace {

StreamInfo& InfoOf(PackPipeline& p, int64_t stream) {
  return p.streams[stream % p.streamCount];
}

// Sorts and models slot's block into its records.
void ModelBlock(Slot& slot) {
  BlockEncoder& block = slot.block;
  ModelSet& models = block.models;
  BlockSorter& sorter = *block.sorter;
  uint16_t* spill = reinterpret_cast<uint16_t*>(block.buffers.positionArray);
  RcRecorder rec{slot.records, slot.records + slot.recordCapacity, false, spill, spill, nullptr};
  slot.sorted = false;
  ResetModels(models);
  DcStartBlock(rec, models, block.buffers.positionArray, slot.n);
  auto emit = [&models](uint8_t symbol) { DcEncodeSymbol(models, symbol); };
  sorter.TransformBlock(block.buffers.Text(), slot.n, emit, [&slot] { slot.sorted = true; });
  // The sort read the text for the last time; its bytes (2-byte aligned) take records now.
  rec.middle = reinterpret_cast<uint16_t*>(block.buffers.Text());
  rec.middleEnd = rec.middle + slot.n / 2;
  slot.resumeAt = DcFinishBlock(rec, models);
  number_code::Encode(rec, models, sorter.primaryIndex, 0, 0);
  const uint16_t* before = rec.out;  // the end of the part before the position array
  slot.spillCount = 0;
  if (rec.firstEnd != nullptr) {
    before = rec.firstEnd;
    slot.spillCount = static_cast<size_t>(rec.out - spill);
  }
  slot.middleCount = 0;
  if (rec.ownEnd != nullptr) {
    slot.middleCount = static_cast<size_t>(before - rec.middle);
    before = rec.ownEnd;
  }
  slot.recordCount = static_cast<size_t>(before - slot.records);
  slot.overflow = rec.overflow;
  slot.failure = sorter.failure != nullptr ? sorter.failure : models.failure;
}

// The serial stage of a block on the stream's coder rc: its marks, then its records replayed
// and, when they did not all fit, the rest of its numbers coded here (all of them when a first
// position did not fit). Returns the broken invariant, or null.
const InternalCheck* CodeSlot(RangeCoder& rc, const Progress& progress, Slot& slot, int64_t k) {
  progress.Report(k, kPhaseSorting, slot.n);
  if (slot.sorted) progress.Report(k, kPhaseSorted, slot.n);
  const InternalCheck* broken = slot.failure;
  if (broken == nullptr && (!slot.overflow || slot.resumeAt >= 0)) {
    RcReplay(rc, slot.records, slot.recordCount);
    RcReplay(rc, reinterpret_cast<const uint16_t*>(slot.block.buffers.Text()), slot.middleCount);
    RcReplay(rc, reinterpret_cast<const uint16_t*>(slot.block.buffers.positionArray),
             slot.spillCount);
    if (slot.overflow) {
      ModelSet& models = slot.block.models;
      DcResumeBlock(rc, models, slot.resumeAt);
      EncodeNumber(rc, models, slot.block.sorter->primaryIndex, 0, 0);
      broken = models.failure;
    }
  } else if (broken == nullptr) {
    ModelSet& models = slot.block.models;
    ResetModels(models);
    EncodeNumber(rc, models, slot.n, 0, 0);
    DcFinishBlock(rc, models);
    EncodeNumber(rc, models, slot.block.sorter->primaryIndex, 0, 0);
    broken = models.failure;
  }
  return broken;
}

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

void ClearHeld(AheadCoder& a) {
  std::free(a.bytes);
  std::free(a.events);
  a.bytes = nullptr;
  a.events = nullptr;
  a.size = a.capacity = a.count = a.eventCapacity = 0;
  a.noMemory = false;
}

// The coded bytes a stream coded ahead holds: drained, and still in its coder's buffer.
size_t HeldOf(const AheadCoder& a) {
  return a.size + static_cast<size_t>(a.rc.out - a.rc.outBegin);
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

void* WorkerMain(void* opaque) {
  PackPipeline& p = *static_cast<PackPipeline*>(opaque);
  std::unique_lock<std::mutex> lock(p.mutex);
  for (;;) {
    if (p.stop) return nullptr;
    if (p.queueFrom < p.queueTo) {
      Slot& slot = p.slots[p.queue[p.queueFrom++ % p.slotCount]];
      slot.state = kSlotModelling;
      lock.unlock();
      ModelBlock(slot);
      lock.lock();
      slot.state = kSlotDone;
      p.done.notify_all();
      if (slot.stream > p.turnStream) p.work.notify_all();
      continue;
    }
    if (Slot* ahead = FindAhead(p)) {
      CodeAhead(p, *ahead, lock);
      continue;
    }
    p.work.wait(lock);
  }
}

void StopWorkers(PackPipeline& p) {
  StopWorkerThreads(p.mutex, p.work, p.stop, p.threads, p.threadCount);
  p.threadCount = 0;
}

}  // namespace

size_t PackPipelineBytes(int32_t blockSize, int32_t threads) {
  size_t perSlot = sizeof(Slot) + BlockEncoderBytes(blockSize) + 2 * RecordEntries(blockSize) +
                   sizeof(int32_t);
  size_t perStream = 2 * (sizeof(StreamInfo) + sizeof(AheadCoder) + kAheadOutputBytes);
  // The coded bytes of later streams held for their turn: a worker starts a block while they
  // are below their bound, so each may pass it by one block's coded bytes (a block that does
  // not pack codes to a little more than its length).
  size_t perHeldBlock = static_cast<size_t>(blockSize) + static_cast<size_t>(blockSize) / 8;
  return sizeof(PackPipeline) + kHeldBytes +
         static_cast<size_t>(threads) * (perSlot + sizeof(pthread_t) + perHeldBlock) +
         static_cast<size_t>(threads + 1) * perStream;
}

namespace {

bool CreateParts(PackPipeline& p, int32_t threads) {
  p.slots = new (std::nothrow) Slot[threads];
  p.threads = new (std::nothrow) pthread_t[threads];
  p.queue = new (std::nothrow) int32_t[threads];
  // Streams ahead of the turn: each may hold a block, and as many more may be read past.
  p.streamCount = 2 * threads + 2;
  p.streams = new (std::nothrow) StreamInfo[p.streamCount];
  p.coders = new (std::nothrow) AheadCoder[p.streamCount];
  if (p.slots == nullptr || p.threads == nullptr || p.queue == nullptr || p.streams == nullptr ||
      p.coders == nullptr) {
    return false;
  }
  for (; p.coderCount < p.streamCount; ++p.coderCount) {
    AheadCoder& a = p.coders[p.coderCount];
    a.buffer = static_cast<uint8_t*>(std::malloc(kAheadOutputBytes));
    if (a.buffer == nullptr) return false;
    a.nextFree = p.freeCoders;
    p.freeCoders = &a;
  }
  for (; p.slotCount < threads; ++p.slotCount) {
    Slot& slot = p.slots[p.slotCount];
    slot.recordCapacity = RecordEntries(p.blockSize);
    slot.records = static_cast<uint16_t*>(std::malloc(slot.recordCapacity * sizeof(uint16_t)));
    if (slot.records == nullptr || !CreateBlockEncoder(slot.block, p.blockSize)) {
      std::free(slot.records);
      slot.records = nullptr;
      return false;
    }
  }
  return true;
}

}  // namespace

PackPipeline* CreatePackPipeline(int32_t blockSize, int32_t threads) {
  PackPipeline* p = new (std::nothrow) PackPipeline;
  if (p == nullptr) return nullptr;
  p->blockSize = blockSize;
  if (!CreateParts(*p, threads)) {
    DestroyPackPipeline(p);
    return nullptr;
  }
  p->threadCount = StartWorkerThreads(WorkerMain, p, p->threads, threads);
  if (p->threadCount == 0) {
    DestroyPackPipeline(p);
    return nullptr;
  }
  return p;
}

void DestroyPackPipeline(PackPipeline* p) {
  if (p == nullptr) return;
  StopWorkers(*p);
  for (int32_t i = 0; i < p->slotCount; ++i) {
    DestroyBlockEncoder(p->slots[i].block);
    std::free(p->slots[i].records);
  }
  for (int32_t i = 0; i < p->coderCount; ++i) {
    ClearHeld(p->coders[i]);
    std::free(p->coders[i].buffer);
  }
  delete[] p->slots;
  delete[] p->threads;
  delete[] p->queue;
  delete[] p->streams;
  delete[] p->coders;
  delete p;
}

int32_t PipelineThreads(const PackPipeline& p) { return p.threadCount; }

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

// The processor time of the calling thread: the serial stage's own cost, whatever else shares
// its core.
int64_t ThreadNanoseconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Ends a run: no queued block is modelled, every worker's block is finished, and what streams
// coded ahead held is dropped, so that the next run starts on an idle pipeline.
void Quiesce(PackPipeline& p) {
  std::unique_lock<std::mutex> lock(p.mutex);
  p.halt = true;
  for (; p.queueFrom < p.queueTo; ++p.queueFrom) {
    p.slots[p.queue[p.queueFrom % p.slotCount]].state = kSlotFree;
  }
  auto busy = [&p] {
    for (int32_t i = 0; i < p.slotCount; ++i) {
      if (p.slots[i].state == kSlotModelling || p.slots[i].state == kSlotCoding) return true;
    }
    return false;
  };
  p.done.wait(lock, [&busy] { return !busy(); });
  for (int32_t i = 0; i < p.slotCount; ++i) p.slots[i].state = kSlotFree;
  p.queueFrom = p.queueTo = 0;
  p.freeCoders = nullptr;
  for (int32_t i = 0; i < p.coderCount; ++i) {
    ClearHeld(p.coders[i]);
    p.coders[i].nextFree = p.freeCoders;
    p.freeCoders = &p.coders[i];
  }
  for (int32_t i = 0; i < p.streamCount; ++i) p.streams[i] = StreamInfo{};
  p.heldBytes = 0;
  p.turnStream = 0;
}

// The serial stage's place among the streams: the stream begun last, and whether it has a
// coded stream.
struct Turn {
  int64_t stream = -1;
  bool coded = false;
};

// PackStreams' progress on the caller's thread. Streams [p.turnStream, opened) are tracked.
struct Run {
  int64_t opened = 0;    // streams made current by next
  bool reading = false;  // the stream opened last has more blocks
  bool allRead = false;
  Turn turn;
};

// Hands what a stream coded ahead held to the caller, in order, and moves its coder's state
// into the context's coder, the bytes not yet drained with it. Called with the lock held, the
// stream not busy; false when a held byte was lost.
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

// Begins the stream whose turn it is (p.turnStream): the caller's begin, then what was coded of
// it ahead. Called with the lock held.
EncodeResult BeginTurn(PackPipeline& p, EncoderContext& c, const PackSource& source, Run& run,
                       std::unique_lock<std::mutex>& lock) {
  const int64_t stream = p.turnStream;
  StreamInfo& info = InfoOf(p, stream);
  p.done.wait(lock, [&info] { return !info.busy; });
  lock.unlock();
  run.turn.stream = stream;
  run.turn.coded = source.begin(source.opaque, stream);
  if (run.turn.coded) BeginEncodeStream(c);
  lock.lock();
  if (QUEN_CHECK_FAILS(run.turn.coded || info.read == 0, "PackStreams", __FILE__, __LINE__,
                       c.failure)) {
    return kEncodeInternalError;
  }
  if (info.coder != nullptr &&
      QUEN_CHECK_FAILS(TakeOver(p, c, info, lock), "PackStreams", __FILE__, __LINE__, c.failure)) {
    return kEncodeInternalError;
  }
  if (info.failure != nullptr) {
    if (c.failure == nullptr) c.failure = info.failure;
    return kEncodeInternalError;
  }
  return kEncodeOk;
}

// Ends the stream whose turn it is: its block of length 0 (its length coded, the coder flushed
// and drained), then the caller's end; the turn passes to the next stream.
EncodeResult EndTurn(PackPipeline& p, EncoderContext& c, const PackSource& source, Run& run,
                     std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  EncodeResult r = kEncodeOk;
  if (run.turn.coded) r = EncodeBlock(c.rc, c.block, 0, c.progress, c.blockIndex++, &c.failure);
  if (r == kEncodeOk && !source.end(source.opaque, run.turn.stream)) r = kEncodeStopped;
  lock.lock();
  if (r != kEncodeOk) return r;
  InfoOf(p, p.turnStream) = StreamInfo{};
  ++p.turnStream;
  return kEncodeOk;
}

Slot* DoneSlotOf(PackPipeline& p, int64_t stream, int64_t block) {
  for (int32_t i = 0; i < p.slotCount; ++i) {
    Slot& slot = p.slots[i];
    if (slot.state == kSlotDone && slot.stream == stream && slot.blockInStream == block) {
      return &slot;
    }
  }
  return nullptr;
}

bool HasFreeSlot(const PackPipeline& p) {
  for (int32_t i = 0; i < p.slotCount; ++i) {
    if (p.slots[i].state == kSlotFree) return true;
  }
  return false;
}

bool MayRead(const PackPipeline& p, const Run& run) {
  if (run.allRead || !HasFreeSlot(p)) return false;
  return run.reading || run.opened - p.turnStream < p.streamCount;
}

// One step of the serial stage of the stream whose turn it is: its begin, its next block, or
// its end. Waits for the workers when none is possible and mayRead is false or reading cannot
// go on either. *allDone: every stream has ended.
EncodeResult CallerStep(PackPipeline& p, EncoderContext& c, const PackSource& source, Run& run,
                        bool mayRead, bool* allDone) {
  std::unique_lock<std::mutex> lock(p.mutex);
  for (;;) {
    if (p.turnStream == run.opened) {
      *allDone = run.allRead;
      if (run.allRead || mayRead) return kEncodeOk;
    } else {
      StreamInfo& info = InfoOf(p, p.turnStream);
      const bool begun = run.turn.stream == p.turnStream;
      const bool finished = info.readDone && !info.busy && info.coded == info.read;
      Slot* slot = info.busy ? nullptr : DoneSlotOf(p, p.turnStream, info.coded);
      if (!begun && (finished || slot != nullptr)) return BeginTurn(p, c, source, run, lock);
      if (begun && finished) return EndTurn(p, c, source, run, lock);
      if (begun && slot != nullptr) {
        slot->state = kSlotCoding;
        lock.unlock();
        const int64_t start = ThreadNanoseconds();
        const InternalCheck* broken = CodeSlot(c.rc, c.progress, *slot, c.blockIndex++);
        p.serialNanoseconds += ThreadNanoseconds() - start;
        lock.lock();
        slot->state = kSlotFree;
        ++info.coded;
        if (broken == nullptr) return kEncodeOk;
        if (c.failure == nullptr) c.failure = broken;
        return kEncodeInternalError;
      }
      if (mayRead && MayRead(p, run)) return kEncodeOk;
    }
    p.done.wait(lock);
  }
}

// Makes the next stream current. One that may not be opened ahead gets its turn first: every
// stream before it ends and it begins.
EncodeResult OpenNext(PackPipeline& p, EncoderContext& c, const PackSource& source, Run& run) {
  bool atItsTurn = false;
  run.allRead = !source.next(source.opaque, &atItsTurn);
  if (run.allRead) return kEncodeOk;
  run.reading = true;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    InfoOf(p, run.opened) = StreamInfo{};
    ++run.opened;
  }
  if (!atItsTurn) return kEncodeOk;
  bool allDone = false;
  while (p.turnStream < run.opened - 1) {
    EncodeResult r = CallerStep(p, c, source, run, false, &allDone);
    if (r != kEncodeOk) return r;
  }
  std::unique_lock<std::mutex> lock(p.mutex);
  return BeginTurn(p, c, source, run, lock);
}

// Reads blocks into the free slots, across the ends of files, and queues them in order.
EncodeResult ReadAhead(PackPipeline& p, EncoderContext& c, const PackSource& source, Run& run) {
  for (;;) {
    Slot* slot = nullptr;
    {
      std::lock_guard<std::mutex> lock(p.mutex);
      if (!MayRead(p, run)) return kEncodeOk;
      for (int32_t i = 0; slot == nullptr; ++i) {
        if (p.slots[i].state == kSlotFree) slot = &p.slots[i];
      }
    }
    if (!run.reading) {
      EncodeResult r = OpenNext(p, c, source, run);
      if (r != kEncodeOk || run.allRead) return r;
      continue;  // the turn may have taken the free slot's place
    }
    bool last = false;
    slot->n = source.read(source.opaque, slot->block.buffers.Text(), p.blockSize, &last);
    if (QUEN_CHECK_FAILS(slot->n >= 0 && slot->n <= p.blockSize, "PackStreams", __FILE__,
                         __LINE__, c.failure)) {
      return kEncodeInternalError;
    }
    run.reading = !last && slot->n > 0;
    std::lock_guard<std::mutex> lock(p.mutex);
    StreamInfo& info = InfoOf(p, run.opened - 1);
    info.readDone = !run.reading;
    if (slot->n > 0) {
      slot->stream = run.opened - 1;
      slot->blockInStream = info.read++;
      slot->state = kSlotQueued;
      p.queue[p.queueTo++ % p.slotCount] = static_cast<int32_t>(slot - p.slots);
      p.work.notify_one();
    }
  }
}

}  // namespace

EncodeResult PackStreams(PackPipeline& p, EncoderContext& c, const PackSource& source) {
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.halt = false;
  }
  Run run;
  EncodeResult result = kEncodeOk;
  if (QUEN_CHECK_FAILS(c.outputCapacity == kAheadOutputBytes, "PackStreams", __FILE__, __LINE__,
                       c.failure)) {
    result = kEncodeInternalError;
  }
  for (bool allDone = false; result == kEncodeOk && !allDone;) {
    result = ReadAhead(p, c, source, run);
    if (result == kEncodeOk) result = CallerStep(p, c, source, run, true, &allDone);
  }
  Quiesce(p);
  return result;
}

namespace {

// One stream through PackStreams: its reader, and turns that change nothing.
struct OneStream {
  ReadBlockFn read;
  void* opaque;
  bool given;
};

bool NextOfOne(void* opaque, bool*) {
  OneStream& one = *static_cast<OneStream*>(opaque);
  bool first = !one.given;
  one.given = true;
  return first;
}

int32_t ReadOfOne(void* opaque, uint8_t* into, int32_t max, bool* last) {
  OneStream& one = *static_cast<OneStream*>(opaque);
  return one.read(one.opaque, into, max, last);
}

bool BeginOfOne(void*, int64_t) { return true; }
bool EndOfOne(void*, int64_t) { return true; }

}  // namespace

EncodeResult PackStream(PackPipeline& p, EncoderContext& c, ReadBlockFn read, void* opaque) {
  OneStream one{read, opaque, false};
  return PackStreams(p, c, PackSource{ReadOfOne, NextOfOne, BeginOfOne, EndOfOne, &one});
}
