// The packing pipeline on worker threads: a ring of block slots, each sorted and modelled by a
// worker into records, and replayed in block order by the caller's thread through the stream's
// one range coder. The records fill a buffer of their own, then the block's text (read no more
// once the block is sorted) and then the block's position array behind the distances still to
// be coded. A block whose records outgrow all three is finished by the caller's thread,
// directly on the coder, from where the worker stopped. Relies on the contexts, the distance
// coder's recorded form and the library's worker threads.
#include "lib/parallel.h"

#include <time.h>

#include <condition_variable>
#include <cstdlib>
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

enum SlotState { kSlotFree, kSlotQueued, kSlotDone };

struct Slot {
  BlockEncoder block;
  uint16_t* records = nullptr;
  size_t recordCapacity = 0;
  // Set by the caller's thread before the slot is queued.
  int32_t n = 0;
  int64_t stream = 0;               // of PackStreams' streams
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

}  // namespace

struct PackPipeline {
  int32_t blockSize = 0;
  int32_t slotCount = 0;
  Slot* slots = nullptr;
  int32_t threadCount = 0;
  pthread_t* threads = nullptr;
  std::mutex mutex;
  std::condition_variable work;   // a slot was queued, or stop
  std::condition_variable done;   // a slot is done
  int64_t queuedFrom = 0;         // blocks [queuedFrom, queuedTo) wait for a worker, in order
  int64_t queuedTo = 0;
  bool stop = false;
  int64_t serialNanoseconds = 0;  // the caller's thread only
};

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
    p.work.wait(lock, [&p] { return p.stop || p.queuedFrom < p.queuedTo; });
    if (p.stop) return nullptr;
    Slot& slot = p.slots[p.queuedFrom++ % p.slotCount];
    lock.unlock();
    ModelBlock(slot);
    lock.lock();
    slot.state = kSlotDone;
    p.done.notify_all();
  }
}

void StopWorkers(PackPipeline& p) {
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.stop = true;
  }
  p.work.notify_all();
  for (int32_t i = 0; i < p.threadCount; ++i) pthread_join(p.threads[i], nullptr);
  p.threadCount = 0;
}

}  // namespace

size_t PackPipelineBytes(int32_t blockSize, int32_t threads) {
  size_t perSlot = sizeof(Slot) + BlockEncoderBytes(blockSize) + 2 * RecordEntries(blockSize);
  return sizeof(PackPipeline) + static_cast<size_t>(threads) * (perSlot + sizeof(pthread_t));
}

PackPipeline* CreatePackPipeline(int32_t blockSize, int32_t threads) {
  PackPipeline* p = new (std::nothrow) PackPipeline;
  if (p == nullptr) return nullptr;
  p->blockSize = blockSize;
  p->slots = new (std::nothrow) Slot[threads];
  p->threads = new (std::nothrow) pthread_t[threads];
  if (p->slots == nullptr || p->threads == nullptr) {
    DestroyPackPipeline(p);
    return nullptr;
  }
  for (; p->slotCount < threads; ++p->slotCount) {
    Slot& slot = p->slots[p->slotCount];
    slot.recordCapacity = RecordEntries(blockSize);
    slot.records = static_cast<uint16_t*>(std::malloc(slot.recordCapacity * sizeof(uint16_t)));
    if (slot.records == nullptr || !CreateBlockEncoder(slot.block, blockSize)) {
      std::free(slot.records);
      slot.records = nullptr;
      DestroyPackPipeline(p);
      return nullptr;
    }
  }
  while (p->threadCount < threads && StartWorkerThread(WorkerMain, p, &p->threads[p->threadCount])) {
    ++p->threadCount;
  }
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
  delete[] p->slots;
  delete[] p->threads;
  delete p;
}

int32_t PipelineThreads(const PackPipeline& p) { return p.threadCount; }

double PipelineSerialSeconds(const PackPipeline& p) { return p.serialNanoseconds / 1e9; }

namespace {

// The processor time of the calling thread: the serial stage's own cost, whatever else shares
// its core.
int64_t ThreadNanoseconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Waits until the workers are done with blocks [from, to), frees their slots and makes the
// queue start again from block 0 (of the next stream).
void WaitIdle(PackPipeline& p, int64_t from, int64_t to) {
  std::unique_lock<std::mutex> lock(p.mutex);
  for (int64_t k = from; k < to; ++k) {
    Slot& slot = p.slots[k % p.slotCount];
    p.done.wait(lock, [&slot] { return slot.state == kSlotDone; });
    slot.state = kSlotFree;
  }
  p.queuedFrom = p.queuedTo = 0;
}

// The serial stage of block k: its marks, then its records replayed and, when they did not all
// fit, the rest of its numbers coded here (all of them when a first position did not fit). False
// when an invariant broke.
bool CodeSlot(PackPipeline& p, EncoderContext& c, Slot& slot, int64_t k) {
  c.progress.Report(k, kPhaseSorting);
  if (slot.sorted) c.progress.Report(k, kPhaseSorted);
  const int64_t start = ThreadNanoseconds();
  const InternalCheck* broken = slot.failure;
  if (broken == nullptr && (!slot.overflow || slot.resumeAt >= 0)) {
    RcReplay(c.rc, slot.records, slot.recordCount);
    RcReplay(c.rc, reinterpret_cast<const uint16_t*>(slot.block.buffers.Text()), slot.middleCount);
    RcReplay(c.rc, reinterpret_cast<const uint16_t*>(slot.block.buffers.positionArray),
             slot.spillCount);
    if (slot.overflow) {
      ModelSet& models = slot.block.models;
      DcResumeBlock(c.rc, models, slot.resumeAt);
      EncodeNumber(c.rc, models, slot.block.sorter->primaryIndex, 0, 0);
      broken = models.failure;
    }
  } else if (broken == nullptr) {
    ModelSet& models = slot.block.models;
    ResetModels(models);
    EncodeNumber(c.rc, models, slot.n, 0, 0);
    DcFinishBlock(c.rc, models);
    EncodeNumber(c.rc, models, slot.block.sorter->primaryIndex, 0, 0);
    broken = models.failure;
  }
  p.serialNanoseconds += ThreadNanoseconds() - start;
  if (broken == nullptr) return true;
  if (c.failure == nullptr) c.failure = broken;
  return false;
}

}  // namespace

namespace {

// The serial stage's place among the streams: the stream whose turn it is, and whether it has a
// coded stream.
struct Turn {
  int64_t stream = -1;
  bool coded = false;
};

// Ends the stream whose turn it is: its block of length 0 (its length coded, the coder flushed
// and drained), then the caller's end.
EncodeResult EndStream(EncoderContext& c, const PackSource& source, Turn& turn) {
  if (turn.coded) {
    EncodeResult r = EncodeBlock(c.rc, c.block, 0, c.progress, c.blockIndex++, &c.failure);
    if (r != kEncodeOk) return r;
  }
  return source.end(source.opaque, turn.stream) ? kEncodeOk : kEncodeStopped;
}

// Ends every stream before target and begins target.
EncodeResult TurnTo(EncoderContext& c, const PackSource& source, Turn& turn, int64_t target) {
  while (turn.stream < target) {
    if (turn.stream >= 0) {
      EncodeResult r = EndStream(c, source, turn);
      if (r != kEncodeOk) return r;
    }
    turn.coded = source.begin(source.opaque, ++turn.stream);
    if (turn.coded) BeginEncodeStream(c);
  }
  return kEncodeOk;
}

}  // namespace

namespace {

// PackStreams' progress: blocks [nextCode, nextRead) are with the workers or done.
struct Run {
  int64_t nextRead = 0;
  int64_t nextCode = 0;
  int64_t opened = 0;    // streams made current by next
  bool reading = false;  // the stream opened last has more blocks
  bool allRead = false;
  Turn turn;
};

// The serial stage of the next block in order, once its worker is done.
EncodeResult CodeNext(PackPipeline& p, EncoderContext& c, const PackSource& source, Run& run) {
  Slot& slot = p.slots[run.nextCode % p.slotCount];
  {
    std::unique_lock<std::mutex> lock(p.mutex);
    p.done.wait(lock, [&slot] { return slot.state == kSlotDone; });
    slot.state = kSlotFree;
  }
  ++run.nextCode;
  EncodeResult r = TurnTo(c, source, run.turn, slot.stream);
  if (r == kEncodeOk && !CodeSlot(p, c, slot, c.blockIndex++)) r = kEncodeInternalError;
  return r;
}

// Makes the next stream current. One that may not be opened ahead gets its turn first: every
// block read before it is coded and it begins.
EncodeResult OpenNext(PackPipeline& p, EncoderContext& c, const PackSource& source, Run& run) {
  bool atItsTurn = false;
  run.allRead = !source.next(source.opaque, &atItsTurn);
  if (run.allRead) return kEncodeOk;
  ++run.opened;
  run.reading = true;
  if (!atItsTurn) return kEncodeOk;
  while (run.nextCode < run.nextRead) {
    EncodeResult r = CodeNext(p, c, source, run);
    if (r != kEncodeOk) return r;
  }
  return TurnTo(c, source, run.turn, run.opened - 1);
}

// Reads blocks into the free slots, across the ends of files, and queues them in block order.
EncodeResult ReadAhead(PackPipeline& p, EncoderContext& c, const PackSource& source, Run& run) {
  while (!run.allRead && run.nextRead < run.nextCode + p.slotCount) {
    if (!run.reading) {
      EncodeResult r = OpenNext(p, c, source, run);
      if (r != kEncodeOk || run.allRead) return r;
    }
    Slot& slot = p.slots[run.nextRead % p.slotCount];
    bool last = false;
    slot.n = source.read(source.opaque, slot.block.buffers.Text(), p.blockSize, &last);
    if (QUEN_CHECK_FAILS(slot.n >= 0 && slot.n <= p.blockSize, "PackStreams", __FILE__,
                         __LINE__, c.failure)) {
      return kEncodeInternalError;
    }
    run.reading = !last && slot.n > 0;
    if (slot.n == 0) continue;
    slot.stream = run.opened - 1;
    {
      std::lock_guard<std::mutex> lock(p.mutex);
      slot.state = kSlotQueued;
      p.queuedTo = ++run.nextRead;
    }
    p.work.notify_one();
  }
  return kEncodeOk;
}

}  // namespace

EncodeResult PackStreams(PackPipeline& p, EncoderContext& c, const PackSource& source) {
  Run run;
  EncodeResult result = kEncodeOk;
  while (result == kEncodeOk) {
    result = ReadAhead(p, c, source, run);
    if (result != kEncodeOk || run.nextCode == run.nextRead) break;
    result = CodeNext(p, c, source, run);
  }
  WaitIdle(p, run.nextCode, run.nextRead);
  if (result != kEncodeOk) return result;
  // The streams after the last block (empty files, files not stored) and the last one's end.
  if (run.opened == 0) return kEncodeOk;
  result = TurnTo(c, source, run.turn, run.opened - 1);
  return result == kEncodeOk ? EndStream(c, source, run.turn) : result;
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
