// SPDX-License-Identifier: MIT
// The packing pipeline on worker threads: slots of blocks, each read by the caller's thread (on
// until full, across calls when the input is pushed), sorted and modelled by a worker into
// records, and replayed in block order through the range coder of the block's stream. The
// stream whose turn it is (archive order) is coded by the caller's thread on the context's
// coder; a worker codes the blocks of a later stream on that stream's own coder
// (code_ahead.cpp), its coded bytes and marks held (bounded) until the caller reaches its turn.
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
#include "lib/code_ahead.h"
#include "lib/pack_pipeline.h"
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

}  // namespace

namespace {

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
  p.halt = false;
}

// Begins the stream whose turn it is (p.turnStream): the caller's begin, then what was coded of
// it ahead. Called with the lock held.
BlockResult BeginTurn(PackPipeline& p, EncoderContext& c, const PackSource& source, Run& run,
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
    return kBlockInternalError;
  }
  if (info.coder != nullptr &&
      QUEN_CHECK_FAILS(TakeOver(p, c, info, lock), "PackStreams", __FILE__, __LINE__, c.failure)) {
    return kBlockInternalError;
  }
  if (info.failure != nullptr) {
    if (c.failure == nullptr) c.failure = info.failure;
    return kBlockInternalError;
  }
  return kBlockOk;
}

// Ends the stream whose turn it is: its block of length 0 (its length coded, the coder flushed
// and drained), then the caller's end; the turn passes to the next stream.
BlockResult EndTurn(PackPipeline& p, EncoderContext& c, const PackSource& source, Run& run,
                     std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  BlockResult r = kBlockOk;
  if (run.turn.coded) r = EncodeBlock(c.rc, c.block, 0, c.progress, c.blockIndex++, &c.failure);
  if (r == kBlockOk && !source.end(source.opaque, run.turn.stream)) r = kBlockStopped;
  lock.lock();
  if (r != kBlockOk) return r;
  InfoOf(p, p.turnStream) = StreamInfo{};
  ++p.turnStream;
  return kBlockOk;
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
// go on either; without mayWait it returns kBlockPaused instead of waiting.
// kBlockNeedOutput before any step while the source's output is blocked. *allDone: every
// stream has ended.
BlockResult CallerStep(PackPipeline& p, EncoderContext& c, const PackSource& source, Run& run,
                        bool mayRead, bool mayWait, bool* allDone) {
  if (source.blocked != nullptr && source.blocked(source.opaque)) return kBlockNeedOutput;
  std::unique_lock<std::mutex> lock(p.mutex);
  for (;;) {
    if (p.turnStream == run.opened) {
      *allDone = run.allRead;
      if (run.allRead || mayRead) return kBlockOk;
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
        if (broken == nullptr) return kBlockOk;
        if (c.failure == nullptr) c.failure = broken;
        return kBlockInternalError;
      }
      if (mayRead && MayRead(p, run)) return kBlockOk;
    }
    if (!mayWait) return kBlockPaused;
    p.done.wait(lock);
  }
}

// Makes the next stream current. One that may not be opened ahead gets its turn first: every
// stream before it ends and it begins.
BlockResult OpenNext(PackPipeline& p, EncoderContext& c, const PackSource& source, Run& run) {
  bool atItsTurn = false;
  run.allRead = !source.next(source.opaque, &atItsTurn);
  if (run.allRead) return kBlockOk;
  run.reading = true;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    InfoOf(p, run.opened) = StreamInfo{};
    ++run.opened;
  }
  if (!atItsTurn) return kBlockOk;
  bool allDone = false;
  while (p.turnStream < run.opened - 1) {
    BlockResult r = CallerStep(p, c, source, run, false, true, &allDone);
    if (r != kBlockOk) return r;
  }
  std::unique_lock<std::mutex> lock(p.mutex);
  return BeginTurn(p, c, source, run, lock);
}

// Reads blocks into the free slots, across the ends of files, and queues them in order. A
// block is read on until it is full, read gives 0 (the file's end) or says it was the last;
// kBlockPaused when read has no bytes at hand (the block stays open for the next call).
BlockResult ReadAhead(PackPipeline& p, EncoderContext& c, const PackSource& source, Run& run) {
  for (;;) {
    Slot* slot = p.filling;
    if (slot == nullptr) {
      {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (!MayRead(p, run)) return kBlockOk;
        for (int32_t i = 0; slot == nullptr; ++i) {
          if (p.slots[i].state == kSlotFree) slot = &p.slots[i];
        }
      }
      if (!run.reading) {
        BlockResult r = OpenNext(p, c, source, run);
        if (r != kBlockOk || run.allRead) return r;
        continue;  // the turn may have taken the free slot's place
      }
      {
        std::lock_guard<std::mutex> lock(p.mutex);
        slot->state = kSlotFilling;
      }
      p.filling = slot;
      p.filled = 0;
    }
    bool last = false;
    const int32_t room = p.blockSize - p.filled;
    uint8_t* into = slot->block.buffers.Text() + p.filled;
    const int32_t got = source.read(source.opaque, into, room, &last);
    if (got == kReadPause && !last) return kBlockPaused;
    if (QUEN_CHECK_FAILS(got >= 0 && got <= room, "PackStreams", __FILE__, __LINE__, c.failure)) {
      return kBlockInternalError;
    }
    p.filled += got;
    if (got > 0 && !last && p.filled < p.blockSize) continue;
    p.filling = nullptr;
    slot->n = p.filled;
    run.reading = !last && got > 0;
    std::lock_guard<std::mutex> lock(p.mutex);
    StreamInfo& info = InfoOf(p, run.opened - 1);
    info.readDone = !run.reading;
    if (slot->n > 0) {
      slot->stream = run.opened - 1;
      slot->blockInStream = info.read++;
      slot->state = kSlotQueued;
      p.queue[p.queueTo++ % p.slotCount] = static_cast<int32_t>(slot - p.slots);
      p.work.notify_one();
    } else {
      slot->state = kSlotFree;
    }
  }
}

}  // namespace

BlockResult PackStreams(PackPipeline& p, EncoderContext& c, const PackSource& source) {
  BlockResult result = kBlockOk;
  if (!p.running) {
    {
      std::lock_guard<std::mutex> lock(p.mutex);
      p.halt = false;
    }
    p.running = true;
    p.run = Run{};
    p.filling = nullptr;
    p.filled = 0;
    if (QUEN_CHECK_FAILS(c.outputCapacity == kAheadOutputBytes, "PackStreams", __FILE__,
                         __LINE__, c.failure)) {
      result = kBlockInternalError;
    }
  }
  Run& run = p.run;
  for (bool allDone = false; result == kBlockOk && !allDone;) {
    result = ReadAhead(p, c, source, run);
    if (result == kBlockOk) {
      result = CallerStep(p, c, source, run, true, true, &allDone);
    } else if (result == kBlockPaused) {
      // No input at hand: hand on what the workers finished, without waiting for more.
      while (!allDone && (result = CallerStep(p, c, source, run, false, false, &allDone)) ==
                             kBlockOk) {
      }
      if (result == kBlockOk) result = kBlockPaused;
    }
  }
  if (result == kBlockPaused || result == kBlockNeedOutput) return result;
  Quiesce(p);
  p.running = false;
  p.filling = nullptr;
  return result;
}

void AbandonPackStreams(PackPipeline& p) {
  if (!p.running) return;
  Quiesce(p);
  p.running = false;
  p.filling = nullptr;
}

