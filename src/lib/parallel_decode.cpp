// SPDX-License-Identifier: MIT
// The walkers of unpacking: the caller's thread decodes block after block, each into a free set
// of block buffers (the context's own or one of the workers' spares), and hands it over; a walker
// undoes the block's transform and marks it walked. The caller's thread takes the walked blocks
// back in block order (the unpack driver, lib/unpack.h, hands their bytes on and gives the set
// back), so that nothing of the caller's is ever called on a walker. Idle walkers join the
// chained walk of a large block. Overlapped entries are the exception: their blocks carry the
// entry's write, and whichever thread finds the oldest block walked writes it and those behind
// it (one thread at a time, under the `writing` flag), so that the caller's thread can decode
// the next entry meanwhile. A pipeline costs nothing until a block is handed over: its walkers
// start then, all of them, once, and its spare sets are allocated one by one when a block finds
// none free, so that small streams (walked on the caller's thread) never pay for them. Relies on
// the decoder context's block state and the library's worker threads.
#include <condition_variable>
#include <mutex>
#include <new>

#include "lib/parallel.h"
#include "lib/stream_codec.h"
#include "lib/worker.h"

namespace {

// A set of block buffers and the block decoded into it, and once walked its bytes.
struct WalkSet {
  BlockDecoder* block = nullptr;
  int64_t seq = 0;  // the block's place in the stream
  int32_t n = 0;
  int32_t primary = 0;
  bool walked = false;  // guarded by the pipeline's mutex
  bool whole = false;
  const uint8_t* output = nullptr;
  WrittenEntry* entry = nullptr;  // an overlapped entry's block: the pipeline writes it
};

}  // namespace

struct UnpackPipeline {
  // The caller's thread's alone: the walkers it may start, and whether it tried; the blocks' size
  // and queue form, for the spare sets made later.
  int32_t workers = 0;
  bool started = false;
  int32_t blockSize = 0;
  bool wideQueue = false;
  bool sparesFailed = false;  // memory ran out for a spare: no more are tried
  BlockDecoder* spares = nullptr;  // up to one set of block buffers per worker, made on demand
  int32_t spareCount = 0;
  pthread_t* threads = nullptr;
  int32_t threadCount = 0;
  // workers + 1: the decoder context's own buffers, then the spares (the first spareCount + 1
  // are made); the rings below have as many places.
  WalkSet* sets = nullptr;
  int32_t setCount = 0;
  std::mutex mutex;
  std::condition_variable work;    // a block was handed over, a walk offered, or stop
  std::condition_variable done;    // a block was walked
  std::condition_variable helped;  // a part of a shared walk returned
  // Guarded by mutex: the sets handed over and not yet walked, in block order (a ring of
  // setCount); the sets handed over and not yet taken back, in block order, [takeFrom, handed).
  int32_t* queue = nullptr;
  int64_t queueFrom = 0;
  int64_t queueTo = 0;
  int32_t* order = nullptr;
  int64_t takeFrom = 0;
  int64_t handed = 0;
  int64_t firstBroken = -1;  // the first block whose rows formed no chain: none walked after it
  // The caller's thread's alone: the free sets, the last freed on top, so that the sets in use
  // stay the ones whose pages are resident.
  int32_t* freeSets = nullptr;
  int32_t freeCount = 0;
  // The chained walk that idle walkers may join, by calling helpPart(helpWalk): helpSlots more of
  // them; helping: the parts running on walkers.
  void (*helpPart)(void* walk) = nullptr;
  void* helpWalk = nullptr;
  int32_t helpSlots = 0;
  int32_t helping = 0;
  int32_t idle = 0;  // walkers waiting for work
  bool stop = false;
  // Overlapped entries, guarded by mutex: a thread is writing the oldest blocks; writing ended
  // (endResult, endDamage: the walk or write that ended it, or a drop).
  bool writing = false;
  bool writeEnded = false;
  BlockResult endResult = kBlockOk;
  Status endDamage = kStatusOk;
};

namespace {

// One walker's offer of its block's chained walk to the idle ones; only one walk is shared at a
// time, and a walk that finds another one shared runs alone.
struct Lent {
  UnpackPipeline* p;
  bool offered;
};

void OfferWalk(void* opaque, void (*part)(void* walk), void* walk, int32_t most) {
  Lent& lent = *static_cast<Lent*>(opaque);
  UnpackPipeline& p = *lent.p;
  std::lock_guard<std::mutex> lock(p.mutex);
  if (p.helpPart != nullptr) return;
  p.helpPart = part;
  p.helpWalk = walk;
  p.helpSlots = most;
  lent.offered = true;
  p.work.notify_all();
}

void WithdrawWalk(void* opaque) {
  Lent& lent = *static_cast<Lent*>(opaque);
  if (!lent.offered) return;
  UnpackPipeline& p = *lent.p;
  std::unique_lock<std::mutex> lock(p.mutex);
  p.helpPart = nullptr;
  p.helpSlots = 0;
  p.helped.wait(lock, [&p] { return p.helping == 0; });
}

// Runs a part of the shared walk on this walker.
void HelpWalk(UnpackPipeline& p, std::unique_lock<std::mutex>& lock) {
  void (*part)(void*) = p.helpPart;
  void* walk = p.helpWalk;
  --p.helpSlots;
  ++p.helping;
  lock.unlock();
  part(walk);
  lock.lock();
  if (--p.helping == 0) p.helped.notify_all();
}

// Undoes the transform of a decoded block, with the idle walkers' help from kMinSharedWalk rows
// up when any is idle as it begins (a walk shared with none runs slower than one that is not);
// true with its bytes at *output, false when its rows form no single chain.
bool WalkShared(UnpackPipeline& p, const WalkSet& set, const uint8_t** output) {
  BlockDecoder& block = *set.block;
  const int32_t capacity = block.buffers.capacity;
  Lent lent{&p, false};
  const WalkHelpers helpers{OfferWalk, WithdrawWalk, &lent};
  bool idle = false;
  if (set.n >= kMinSharedWalk) {
    std::lock_guard<std::mutex> lock(p.mutex);
    idle = p.idle > 0;
  }
  return block.walk.UndoTransform(block.buffers.Text(), set.n, set.primary,
                                  block.buffers.positionArray, block.buffers.symbolBuffer,
                                  capacity, ChooseWalk(set.n, capacity), output,
                                  idle ? &helpers : nullptr);
}

void WriteWalked(UnpackPipeline& p, std::unique_lock<std::mutex>& lock);

// Walks the set's block, unless a block in front of it is already broken or writing ended (its
// bytes are not wanted then), and marks it walked; an overlapped entry's is then written with
// those walked behind it, when no other thread is writing.
void WalkBlockOf(UnpackPipeline& p, std::unique_lock<std::mutex>& lock, int32_t index) {
  WalkSet& set = p.sets[index];
  const bool wanted = (p.firstBroken < 0 || set.seq < p.firstBroken) &&
                      (set.entry == nullptr || !p.writeEnded);
  lock.unlock();
  const uint8_t* output = nullptr;
  const bool whole = wanted && WalkShared(p, set, &output);
  lock.lock();
  set.whole = whole;
  set.output = output;
  set.walked = true;
  if (!whole && (p.firstBroken < 0 || set.seq < p.firstBroken)) p.firstBroken = set.seq;
  p.done.notify_all();
  if (set.entry != nullptr) WriteWalked(p, lock);
}

// Writing ends with result (kBlockDamaged: a walk found no chain; kBlockStopped: a write said
// stop, or the entries were dropped), entry's own failure unless it failed before.
void EndWriting(UnpackPipeline& p, WrittenEntry& entry, BlockResult result, Status damage) {
  if (!p.writeEnded) {
    p.writeEnded = true;
    p.endResult = result;
    p.endDamage = damage;
  }
  if (entry.failed == kBlockOk) {
    entry.failed = result;
    entry.failedDamage = damage;
  }
}

// Calls entry's done once it is finished (every block written or dropped and its decoding
// ended), the caller holding the writing turn: an entry finished after writing ended (by an
// earlier entry's failure) finishes with that failure.
void CallDone(UnpackPipeline& p, std::unique_lock<std::mutex>& lock, WrittenEntry& entry) {
  if (!entry.decoded || entry.written < entry.handed || entry.doneCalled) return;
  entry.doneCalled = true;
  if (p.writeEnded && entry.failed == kBlockOk) EndWriting(p, entry, p.endResult, p.endDamage);
  if (entry.done != nullptr) {
    Status damage = kStatusOk;
    const BlockResult result = WrittenResult(entry, &damage);
    lock.unlock();
    entry.done(entry.opaque, QuenStatus(result, damage));
    lock.lock();
  }
  entry.finished = true;
  p.done.notify_all();
}

// Writes the oldest blocks in flight while they are walked, in block order, one write at a
// time whatever thread calls it; once writing ended their bytes are dropped (their entry then
// fails as writing did). Each set goes back to the free ones after its block.
void WriteWalked(UnpackPipeline& p, std::unique_lock<std::mutex>& lock) {
  if (p.writing) return;  // that thread takes this block too, after its own
  p.writing = true;
  while (p.takeFrom < p.handed) {
    const int32_t index = p.order[p.takeFrom % p.setCount];
    WalkSet& set = p.sets[index];
    if (!set.walked || set.entry == nullptr) break;
    WrittenEntry& entry = *set.entry;
    if (p.writeEnded) {
      EndWriting(p, entry, p.endResult, p.endDamage);
    } else {
      lock.unlock();
      if (entry.mark != nullptr) {
        entry.mark(entry.markOpaque, static_cast<uint64_t>(entry.written), kPhaseDecoded);
      }
      const int stop =
          set.whole ? entry.write(entry.opaque, set.output, static_cast<size_t>(set.n)) : 0;
      lock.lock();
      if (!set.whole) {
        EndWriting(p, entry, kBlockDamaged, kStatusBadChain);
      } else if (stop != 0) {
        EndWriting(p, entry, kBlockStopped, kStatusOk);
      }
    }
    ++entry.written;
    set.entry = nullptr;
    p.freeSets[p.freeCount++] = index;
    ++p.takeFrom;
    p.done.notify_all();
    CallDone(p, lock, entry);
  }
  p.writing = false;
  p.done.notify_all();
}

// The caller's thread, instead of waiting: walks (and maybe writes) a block handed over that no
// walker has taken yet. False when there is none.
bool WalkUntaken(UnpackPipeline& p, std::unique_lock<std::mutex>& lock) {
  if (p.queueFrom == p.queueTo) return false;
  WalkBlockOf(p, lock, p.queue[p.queueFrom++ % p.setCount]);
  return true;
}

void* WalkerMain(void* opaque) {
  UnpackPipeline& p = *static_cast<UnpackPipeline*>(opaque);
  std::unique_lock<std::mutex> lock(p.mutex);
  for (;;) {
    ++p.idle;
    p.work.wait(lock, [&p] { return p.stop || p.helpSlots > 0 || p.queueFrom != p.queueTo; });
    --p.idle;
    if (p.stop) return nullptr;
    // The walk of a block in front of those queued comes first.
    if (p.helpSlots > 0) {
      HelpWalk(p, lock);
      continue;
    }
    WalkBlockOf(p, lock, p.queue[p.queueFrom++ % p.setCount]);
  }
}

void StopWalkers(UnpackPipeline& p) {
  StopWorkerThreads(p.mutex, p.work, p.stop, p.threads, p.threadCount);
  p.threadCount = 0;
}

// Starts the walkers, the first time a block is handed over (on the caller's thread, not under
// the mutex). When none can start, the blocks handed over are walked on the caller's thread.
void StartWalkers(UnpackPipeline& p) {
  if (p.started) return;
  p.started = true;
  p.threadCount = StartWorkerThreads(WalkerMain, &p, p.threads, p.workers);
}

// Makes one more spare set (on the caller's thread, not under the mutex) and returns its index,
// or -1 when every worker has one already or memory ran out for it.
int32_t AddSpare(UnpackPipeline& p) {
  if (p.spareCount == p.workers || p.sparesFailed) return -1;
  BlockDecoder& block = p.spares[p.spareCount];
  if (!CreateBlockDecoder(block, p.blockSize, p.wideQueue)) {
    p.sparesFailed = true;
    return -1;
  }
  const int32_t index = ++p.spareCount;
  p.sets[index].block = &block;
  return index;
}

}  // namespace

size_t UnpackPipelineBytes(int32_t blockSize, int32_t workers) {
  size_t perWorker = DecoderContextBytes(blockSize) + sizeof(pthread_t) + sizeof(WalkSet) +
                     3 * sizeof(int32_t);
  return sizeof(UnpackPipeline) + sizeof(WalkSet) + 3 * sizeof(int32_t) +
         static_cast<size_t>(workers) * perWorker;
}

UnpackPipeline* CreateUnpackPipeline(int32_t blockSize, int32_t workers) {
  UnpackPipeline* p = new (std::nothrow) UnpackPipeline();
  if (p == nullptr) return nullptr;
  p->workers = workers;
  p->blockSize = blockSize;
  p->setCount = workers + 1;
  p->spares = new (std::nothrow) BlockDecoder[workers];
  p->threads = new (std::nothrow) pthread_t[workers];
  p->sets = new (std::nothrow) WalkSet[p->setCount];
  p->queue = new (std::nothrow) int32_t[p->setCount];
  p->order = new (std::nothrow) int32_t[p->setCount];
  p->freeSets = new (std::nothrow) int32_t[p->setCount];
  if (p->spares == nullptr || p->threads == nullptr || p->sets == nullptr ||
      p->queue == nullptr || p->order == nullptr || p->freeSets == nullptr) {
    DestroyUnpackPipeline(p);
    return nullptr;
  }
  return p;
}

void DestroyUnpackPipeline(UnpackPipeline* p) {
  if (p == nullptr) return;
  AwaitWrites(*p, true);
  StopWalkers(*p);
  for (int32_t i = 0; i < p->spareCount; ++i) DestroyBlockDecoder(p->spares[i]);
  delete[] p->spares;
  delete[] p->threads;
  delete[] p->sets;
  delete[] p->queue;
  delete[] p->order;
  delete[] p->freeSets;
  delete p;
}

int32_t UnpackPipelineWorkers(const UnpackPipeline& p) { return p.threadCount; }

int32_t UnpackPipelineSpares(const UnpackPipeline& p) { return p.spareCount; }

void BeginWalks(UnpackPipeline& p, BlockDecoder& own) {
  AwaitWrites(p, false);
  AwaitWalks(p);
  std::lock_guard<std::mutex> lock(p.mutex);
  p.queueFrom = p.queueTo = 0;
  p.takeFrom = p.handed = 0;
  p.firstBroken = -1;
  p.writeEnded = false;
  p.endResult = kBlockOk;
  p.endDamage = kStatusOk;
  p.sets[0].block = &own;
  p.freeCount = 0;
  for (int32_t i = p.spareCount; i >= 0; --i) p.freeSets[p.freeCount++] = i;
  p.wideQueue = own.models.wideQueue;
  for (int32_t i = 0; i < p.spareCount; ++i) p.spares[i].models.wideQueue = own.models.wideQueue;
}

BlockDecoder* FreeWalkSet(UnpackPipeline& p, int32_t* index) {
  if (p.freeCount == 0) {
    const int32_t made = AddSpare(p);
    if (made < 0) return nullptr;
    std::lock_guard<std::mutex> lock(p.mutex);
    p.freeSets[p.freeCount++] = made;
  }
  *index = p.freeSets[p.freeCount - 1];
  return p.sets[*index].block;
}

namespace {

// Makes the set at index the next block in stream order, not yet walked; entry is the
// overlapped entry the pipeline writes it for (null: the caller takes the block back). Called
// with p.mutex held.
void TakeInOrder(UnpackPipeline& p, int32_t index, int32_t n, int32_t primary,
                 WrittenEntry* entry) {
  WalkSet& set = p.sets[index];
  set.seq = p.handed;
  set.n = n;
  set.primary = primary;
  set.walked = false;
  set.whole = false;
  set.output = nullptr;
  set.entry = entry;
  p.order[p.handed++ % p.setCount] = index;
}

}  // namespace

void HandOverWalk(UnpackPipeline& p, int32_t index, int32_t n, int32_t primary) {
  StartWalkers(p);
  std::unique_lock<std::mutex> lock(p.mutex);
  --p.freeCount;  // the set FreeWalkSet gave, on top of the free ones
  TakeInOrder(p, index, n, primary, nullptr);
  if (p.threadCount == 0) {
    WalkBlockOf(p, lock, index);
    return;
  }
  p.queue[p.queueTo++ % p.setCount] = index;
  p.work.notify_one();
}

int64_t WalksInFlight(const UnpackPipeline& p) { return p.handed - p.takeFrom; }

bool OldestWalk(UnpackPipeline& p, bool wait, const uint8_t** output, int32_t* n) {
  std::unique_lock<std::mutex> lock(p.mutex);
  if (p.takeFrom == p.handed) return false;
  const WalkSet& set = p.sets[p.order[p.takeFrom % p.setCount]];
  if (!set.walked && !wait) return false;
  p.done.wait(lock, [&set] { return set.walked; });
  *output = set.whole ? set.output : nullptr;
  *n = set.n;
  return true;
}

void GiveBackOldest(UnpackPipeline& p) {
  std::lock_guard<std::mutex> lock(p.mutex);
  p.freeSets[p.freeCount++] = p.order[p.takeFrom++ % p.setCount];
}

void AwaitWalks(UnpackPipeline& p) {
  std::unique_lock<std::mutex> lock(p.mutex);
  while (p.takeFrom < p.handed) {
    const int32_t index = p.order[p.takeFrom % p.setCount];
    p.done.wait(lock, [&p, index] { return p.sets[index].walked; });
    p.freeSets[p.freeCount++] = index;
    ++p.takeFrom;
  }
}

void BeginWrites(UnpackPipeline& p, BlockDecoder& own) {
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.takeFrom < p.handed) return;  // the entries in flight go on
  }
  BeginWalks(p, own);
}

BlockDecoder* TakeFreeSet(UnpackPipeline& p, int32_t* index) {
  std::unique_lock<std::mutex> lock(p.mutex);
  for (;;) {
    if (p.writeEnded) return nullptr;
    if (p.freeCount > 0) {
      // Taken at once: the writing thread gives sets back meanwhile.
      *index = p.freeSets[--p.freeCount];
      return p.sets[*index].block;
    }
    if (p.spareCount < p.workers && !p.sparesFailed) {
      lock.unlock();
      *index = AddSpare(p);
      lock.lock();
      if (*index >= 0) return p.sets[*index].block;
      continue;
    }
    if (!WalkUntaken(p, lock)) p.done.wait(lock);
  }
}

void HandOverWrite(UnpackPipeline& p, int32_t index, int32_t n, int32_t primary,
                   WrittenEntry& entry, bool here) {
  if (!here) StartWalkers(p);
  std::unique_lock<std::mutex> lock(p.mutex);
  TakeInOrder(p, index, n, primary, &entry);
  ++entry.handed;
  if (here || p.threadCount == 0) {
    WalkBlockOf(p, lock, index);
    return;
  }
  p.queue[p.queueTo++ % p.setCount] = index;
  p.work.notify_one();
}

void EndWrittenEntry(UnpackPipeline& p, WrittenEntry& entry, BlockResult ended, Status damage,
                     int32_t spare) {
  std::unique_lock<std::mutex> lock(p.mutex);
  if (spare >= 0) p.freeSets[p.freeCount++] = spare;
  entry.ended = ended;
  entry.endedDamage = damage;
  entry.decoded = true;
  p.done.notify_all();
  if (entry.written < entry.handed) return;  // the thread writing its last block calls done
  // Every block is written: done comes here, in the writing turn, once the entries before it
  // are done too (an entry without blocks would else pass them).
  while (p.writing || p.takeFrom < p.handed) {
    if (!WalkUntaken(p, lock)) p.done.wait(lock);
  }
  p.writing = true;
  CallDone(p, lock, entry);
  p.writing = false;
  p.done.notify_all();
}

BlockResult AwaitWrittenEntry(UnpackPipeline& p, WrittenEntry& entry, Status* damage) {
  std::unique_lock<std::mutex> lock(p.mutex);
  while (!entry.finished) {
    if (!WalkUntaken(p, lock)) p.done.wait(lock);
  }
  return WrittenResult(entry, damage);
}

bool WritesEnded(UnpackPipeline& p, BlockResult* result, Status* damage) {
  std::lock_guard<std::mutex> lock(p.mutex);
  *result = p.endResult;
  *damage = p.endDamage;
  return p.writeEnded;
}

void AwaitWrites(UnpackPipeline& p, bool drop) {
  std::unique_lock<std::mutex> lock(p.mutex);
  if (drop && !p.writeEnded) {
    p.writeEnded = true;
    p.endResult = kBlockStopped;
    p.endDamage = kStatusOk;
  }
  auto inFlight = [&p] {
    return p.writing ||
           (p.takeFrom < p.handed && p.sets[p.order[p.takeFrom % p.setCount]].entry != nullptr);
  };
  while (inFlight()) {
    if (!WalkUntaken(p, lock)) p.done.wait(lock);
  }
}
