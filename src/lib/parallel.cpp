// The packing pipeline on worker threads: a ring of block slots, each sorted and modelled by a
// worker into records, and replayed in block order by the caller's thread through the stream's
// one range coder. The records fill a buffer of their own and then the block's position array
// behind the distances still to be coded. A block whose records outgrow both hands them over in
// chunks: once its turn has come, the caller replays one half of the slot's buffer while the
// worker records into the other, so that only the arithmetic stays serial. Relies on the
// contexts, the distance coder's recorded form and the library's worker threads.
#include "lib/parallel.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

#include "coder/distance.h"
#include "coder/models_inline.h"
#include "coder/record.h"
#include "lib/worker.h"

namespace {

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

// Entries handed to the caller's thread for replay.
struct Chunk {
  const uint16_t* at = nullptr;
  size_t count = 0;
};
// Chunks handed over and not yet replayed are at most two: the two parts of the first hand-over,
// or the half of the buffer the caller replays and the one just filled.
constexpr int64_t kChunkRing = 4;

struct Slot {
  BlockEncoder block;
  uint16_t* records = nullptr;
  size_t recordCapacity = 0;
  // Set by the caller's thread before the slot is queued.
  int32_t n = 0;
  int64_t stream = 0;               // of PackStreams' streams
  // Set by the worker before the slot is done: whether recording stopped short of the block's
  // end (the pipeline abandoned it, or with a failure).
  bool overflow = false;
  bool sorted = false;              // the sort ran to its end (the second mark is due)
  const InternalCheck* failure = nullptr;
  // Chunks already handed over while the worker goes on; half: the half of records the worker
  // fills (-1 before the first hand-over), from chunkBegin on.
  int32_t half = -1;
  uint16_t* chunkBegin = nullptr;
  PackPipeline* pipeline = nullptr;
  // Guarded by the pipeline's mutex.
  SlotState state = kSlotFree;
  Chunk chunks[kChunkRing];
  int64_t handed = 0;               // chunks handed over, of this block
  int64_t replayed = 0;             // of them, replayed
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
  std::condition_variable done;   // a slot is done, or handed a chunk over
  std::condition_variable taken;  // a chunk was replayed, or abandon
  bool abandon = false;           // blocks are not to be coded: workers stop handing over
  int64_t queuedFrom = 0;         // blocks [queuedFrom, queuedTo) wait for a worker, in order
  int64_t queuedTo = 0;
  bool stop = false;
};

namespace {

// Hands the entries of rec over (under the pipeline's mutex): the two parts before the first
// hand-over, else what was recorded from chunkBegin on.
void HandOver(Slot& slot, const RcRecorder& rec) {
  auto add = [&slot](const uint16_t* at, size_t count) {
    slot.chunks[slot.handed++ % kChunkRing] = Chunk{at, count};
  };
  if (slot.half >= 0) {
    add(slot.chunkBegin, static_cast<size_t>(rec.out - slot.chunkBegin));
  } else if (rec.firstEnd == nullptr) {
    add(slot.records, static_cast<size_t>(rec.out - slot.records));
  } else {
    add(slot.records, static_cast<size_t>(rec.firstEnd - slot.records));
    add(rec.second, static_cast<size_t>(rec.out - rec.second));
  }
}

// The recorder's flush on a worker: hands the records over and waits until the half of the
// buffer it goes on in has been replayed (after the first hand-over: everything handed over).
// False, so that the block stops recording, when the pipeline abandons its blocks or the sort or
// the models found a broken invariant.
bool FlushRecords(void* opaque, RcRecorder& rec) {
  Slot& slot = *static_cast<Slot*>(opaque);
  PackPipeline& p = *slot.pipeline;
  if (slot.block.sorter->failure != nullptr || slot.block.models.failure != nullptr) return false;
  std::unique_lock<std::mutex> lock(p.mutex);
  if (p.abandon) return false;
  HandOver(slot, rec);
  p.done.notify_all();
  const int64_t mayHold = slot.half >= 0 ? 1 : 0;
  p.taken.wait(lock, [&] { return p.abandon || slot.handed - slot.replayed <= mayHold; });
  if (p.abandon) return false;
  slot.half = slot.half == 0 ? 1 : 0;
  const size_t halfEntries = slot.recordCapacity / 2;
  slot.chunkBegin = slot.records + static_cast<size_t>(slot.half) * halfEntries;
  rec.out = slot.chunkBegin;
  rec.end = slot.chunkBegin + halfEntries;
  rec.second = nullptr;
  rec.firstEnd = nullptr;
  return true;
}

// Sorts and models slot's block into its records; the caller hands the last ones over.
void ModelBlock(Slot& slot, RcRecorder& rec) {
  BlockEncoder& block = slot.block;
  ModelSet& models = block.models;
  BlockSorter& sorter = *block.sorter;
  uint16_t* spill = reinterpret_cast<uint16_t*>(block.buffers.positionArray);
  rec = RcRecorder{slot.records, slot.records + slot.recordCapacity, false, spill, spill, nullptr,
                   FlushRecords, &slot};
  slot.sorted = false;
  slot.half = -1;
  ResetModels(models);
  DcStartBlock(rec, models, block.buffers.positionArray, slot.n);
  auto emit = [&models](uint8_t symbol) { DcEncodeSymbol(models, symbol); };
  sorter.TransformBlock(block.buffers.Text(), slot.n, emit, [&slot] { slot.sorted = true; });
  DcFinishBlock(rec, models);
  number_code::Encode(rec, models, sorter.primaryIndex, 0, 0);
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
    RcRecorder rec{nullptr, nullptr, false};
    ModelBlock(slot, rec);
    lock.lock();
    HandOver(slot, rec);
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
    slot.pipeline = p;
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

namespace {

// Waits until the workers are done with blocks [from, to), which are not to be coded (a worker
// waiting for its records to be replayed gives up), frees their slots and makes the queue start
// again from block 0 (of the next stream).
void WaitIdle(PackPipeline& p, int64_t from, int64_t to) {
  std::unique_lock<std::mutex> lock(p.mutex);
  p.abandon = from < to;
  p.taken.notify_all();
  for (int64_t k = from; k < to; ++k) {
    Slot& slot = p.slots[k % p.slotCount];
    p.done.wait(lock, [&slot] { return slot.state == kSlotDone; });
    slot.state = kSlotFree;
  }
  p.abandon = false;
  p.queuedFrom = p.queuedTo = 0;
}

// Waits for slot's next chunk or its end. False when every chunk is replayed and the worker is
// done; *finished: the worker is done (its failure and overflow may be read).
bool NextChunk(PackPipeline& p, Slot& slot, Chunk* chunk, bool* finished) {
  std::unique_lock<std::mutex> lock(p.mutex);
  p.done.wait(lock, [&slot] { return slot.replayed < slot.handed || slot.state == kSlotDone; });
  *finished = slot.state == kSlotDone;
  if (slot.replayed == slot.handed) return false;
  *chunk = slot.chunks[slot.replayed % kChunkRing];
  return true;
}

void ChunkReplayed(PackPipeline& p, Slot& slot) {
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    ++slot.replayed;
  }
  p.taken.notify_all();
}

// The serial stage of block k: its marks once the worker has records for it, then its records
// replayed as they come (none when the worker found an invariant broken before its end); frees
// the slot. False when an invariant broke.
bool CodeSlot(PackPipeline& p, EncoderContext& c, Slot& slot, int64_t k) {
  Chunk chunk;
  bool finished = false;
  bool more = NextChunk(p, slot, &chunk, &finished);
  c.progress.Report(k, kPhaseSorting);
  if (slot.sorted) c.progress.Report(k, kPhaseSorted);
  while (more && !(finished && slot.failure != nullptr)) {
    RcReplay(c.rc, chunk.at, chunk.count);
    ChunkReplayed(p, slot);
    more = NextChunk(p, slot, &chunk, &finished);
  }
  const InternalCheck* broken = slot.failure;
  // A block not abandoned is recorded to its end unless an invariant broke.
  const bool whole =
      broken == nullptr && !QUEN_CHECK_FAILS(!slot.overflow, "PackStreams", __FILE__, __LINE__, broken);
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    slot.state = kSlotFree;
  }
  if (whole) return true;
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

// The serial stage of the next block in order: its stream's turn, then its records as the
// worker hands them over. A block whose turn could not come is left to WaitIdle.
EncodeResult CodeNext(PackPipeline& p, EncoderContext& c, const PackSource& source, Run& run) {
  Slot& slot = p.slots[run.nextCode % p.slotCount];
  EncodeResult r = TurnTo(c, source, run.turn, slot.stream);
  if (r != kEncodeOk) return r;
  ++run.nextCode;
  return CodeSlot(p, c, slot, c.blockIndex++) ? kEncodeOk : kEncodeInternalError;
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
      slot.handed = slot.replayed = 0;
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
