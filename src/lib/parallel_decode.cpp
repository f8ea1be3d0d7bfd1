// SPDX-License-Identifier: MIT
// The unpacking pipeline: the caller's thread decodes block after block, each into a free set of
// block buffers (the context's own or one of the workers' spares), and hands it to the walkers;
// a walker undoes the block's transform and, at the block's turn, writes its bytes. The caller
// reports a block's mark once every block in front of it was walked whole. Idle walkers join the
// chained walk of a large block. Relies on the decoder context's two halves (DecodeChecked, and
// the inverse walk of the block's buffers) and the library's worker threads.
#include <condition_variable>
#include <mutex>
#include <new>

#include "lib/parallel.h"
#include "lib/worker.h"

namespace {

// A set of block buffers and the block decoded into it.
struct WalkSet {
  BlockDecoder* block = nullptr;
  int64_t seq = 0;  // the block's place in the stream
  int32_t n = 0;
  int32_t primary = 0;
};

}  // namespace

struct UnpackPipeline {
  BlockDecoder* spares = nullptr;  // one set of block buffers per worker
  int32_t spareCount = 0;
  pthread_t* threads = nullptr;
  int32_t threadCount = 0;
  WalkSet* sets = nullptr;  // spareCount + 1: the decoder context's own buffers, then the spares
  int32_t setCount = 0;
  std::mutex mutex;
  std::condition_variable work;  // a block was handed over, a walk offered, or stop
  std::condition_variable turn;  // a block is finished: the next one may be written
  std::condition_variable done;  // a set is free again
  std::condition_variable helped;  // a part of a shared walk returned
  // Guarded by mutex. The sets handed over, in block order (a ring of setCount), and the free
  // ones, the last freed on top, so that the sets in use stay the ones whose pages are resident.
  int32_t* queue = nullptr;
  int64_t queueFrom = 0;
  int64_t queueTo = 0;
  int32_t* freeSets = nullptr;
  int32_t freeCount = 0;
  int64_t finished = 0;      // blocks [0, finished) of the stream were walked and, if whole, written
  int64_t firstBroken = -1;  // the first block whose rows formed no chain, -1 while none did
  WriteBlockFn write = nullptr;
  void* writeOpaque = nullptr;
  // The chained walk that idle walkers may join, by calling helpPart(helpWalk): helpSlots more of
  // them; helping: the parts running on walkers.
  void (*helpPart)(void* walk) = nullptr;
  void* helpWalk = nullptr;
  int32_t helpSlots = 0;
  int32_t helping = 0;
  int32_t idle = 0;  // walkers waiting for work
  bool stop = false;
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

// Walks the set's block (unless a block in front of it is already broken), then waits for its
// turn and writes it when it and every block in front of it are whole.
void FinishBlock(UnpackPipeline& p, std::unique_lock<std::mutex>& lock, int32_t index) {
  WalkSet& set = p.sets[index];
  const bool wanted = p.firstBroken < 0;
  lock.unlock();
  const uint8_t* output = nullptr;
  const bool whole = wanted && WalkShared(p, set, &output);
  lock.lock();
  p.turn.wait(lock, [&p, &set] { return p.finished == set.seq; });
  if (p.firstBroken < 0) {
    if (whole) {
      // No other block is written or finished before this one counts as finished.
      lock.unlock();
      p.write(p.writeOpaque, output, static_cast<size_t>(set.n));
      lock.lock();
    } else {
      p.firstBroken = set.seq;
    }
  }
  ++p.finished;
  p.freeSets[p.freeCount++] = index;
  p.turn.notify_all();
  p.done.notify_all();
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
    FinishBlock(p, lock, p.queue[p.queueFrom++ % p.setCount]);
  }
}

// The caller's side of a stream: the blocks decoded and handed over, and the marks reported.
struct Caller {
  UnpackPipeline& p;
  DecoderContext& c;
  int64_t handed = 0;
  int64_t marked = 0;

  // The length of block seq, handed over and not yet marked: the set that holds it keeps it
  // until its mark is reported (a finished block's set is taken again only after the marks
  // due). Called with the lock held.
  int32_t LengthOf(int64_t seq) const {
    for (int32_t i = 0; i < p.setCount; ++i) {
      if (p.sets[i].n > 0 && p.sets[i].seq == seq) return p.sets[i].n;
    }
    return 0;
  }
  // Blocks whose marks are due: those handed over with every block in front of them whole.
  int64_t DueMarks() const {
    int64_t whole = p.firstBroken >= 0 ? p.firstBroken : p.finished;
    return whole + 1 < handed ? whole + 1 : handed;
  }
  // Reports the marks that are due, with the lock let go while they are reported; true when
  // there were any (the state may have changed meanwhile).
  bool ReportDue(std::unique_lock<std::mutex>& lock) {
    const int64_t due = DueMarks();
    if (marked >= due) return false;
    for (; marked < due; ++marked) {
      const int32_t length = LengthOf(marked);
      lock.unlock();
      c.progress.Report(c.blockIndex++, kPhaseDecoded, length);
      lock.lock();
    }
    return true;
  }
  // A free set for the next block, waiting while every set is in use; -1 when a block in front
  // is broken, so that nothing after it is wanted.
  int32_t TakeFreeSet() {
    std::unique_lock<std::mutex> lock(p.mutex);
    for (;;) {
      if (ReportDue(lock)) continue;
      if (p.firstBroken >= 0) return -1;
      if (p.freeCount > 0) return p.freeSets[--p.freeCount];
      p.done.wait(lock);
    }
  }
  void HandOver(int32_t index, int32_t n, int32_t primary) {
    WalkSet& set = p.sets[index];
    std::unique_lock<std::mutex> lock(p.mutex);
    set.seq = handed++;
    set.n = n;
    set.primary = primary;
    p.queue[p.queueTo++ % p.setCount] = index;
    p.work.notify_one();
    ReportDue(lock);
  }
  // Waits until every block handed over is finished and reports the marks due then; false when
  // one of them was broken. index: a set not handed over, given back (or -1).
  bool AwaitAll(int32_t index) {
    std::unique_lock<std::mutex> lock(p.mutex);
    if (index >= 0) p.freeSets[p.freeCount++] = index;
    for (;;) {
      if (ReportDue(lock)) continue;
      if (p.finished == handed) return p.firstBroken < 0;
      p.done.wait(lock);
    }
  }
};

void StopWalkers(UnpackPipeline& p) {
  StopWorkerThreads(p.mutex, p.work, p.stop, p.threads, p.threadCount);
  p.threadCount = 0;
}

}  // namespace

size_t UnpackPipelineBytes(int32_t blockSize, int32_t workers) {
  size_t perWorker = DecoderContextBytes(blockSize) + sizeof(pthread_t) + sizeof(WalkSet) +
                     2 * sizeof(int32_t);
  return sizeof(UnpackPipeline) + sizeof(WalkSet) + 2 * sizeof(int32_t) +
         static_cast<size_t>(workers) * perWorker;
}

UnpackPipeline* CreateUnpackPipeline(int32_t blockSize, int32_t workers) {
  UnpackPipeline* p = new (std::nothrow) UnpackPipeline();
  if (p == nullptr) return nullptr;
  p->setCount = workers + 1;
  p->spares = new (std::nothrow) BlockDecoder[workers];
  p->threads = new (std::nothrow) pthread_t[workers];
  p->sets = new (std::nothrow) WalkSet[p->setCount];
  p->queue = new (std::nothrow) int32_t[p->setCount];
  p->freeSets = new (std::nothrow) int32_t[p->setCount];
  bool made = p->spares != nullptr && p->threads != nullptr && p->sets != nullptr &&
              p->queue != nullptr && p->freeSets != nullptr;
  for (; made && p->spareCount < workers; ++p->spareCount) {
    made = CreateBlockDecoder(p->spares[p->spareCount], blockSize, false);
    if (!made) break;
    p->sets[p->spareCount + 1].block = &p->spares[p->spareCount];
  }
  if (made) p->threadCount = StartWorkerThreads(WalkerMain, p, p->threads, workers);
  if (!made || p->threadCount == 0) {
    DestroyUnpackPipeline(p);
    return nullptr;
  }
  return p;
}

void DestroyUnpackPipeline(UnpackPipeline* p) {
  if (p == nullptr) return;
  StopWalkers(*p);
  for (int32_t i = 0; i < p->spareCount; ++i) DestroyBlockDecoder(p->spares[i]);
  delete[] p->spares;
  delete[] p->threads;
  delete[] p->sets;
  delete[] p->queue;
  delete[] p->freeSets;
  delete p;
}

int32_t UnpackPipelineWorkers(const UnpackPipeline& p) { return p.threadCount; }

int32_t UnpackStream(UnpackPipeline& p, DecoderContext& c, WriteBlockFn write, void* opaque) {
  {
    // Every set is free between streams.
    std::lock_guard<std::mutex> lock(p.mutex);
    p.write = write;
    p.writeOpaque = opaque;
    p.finished = 0;
    p.firstBroken = -1;
    p.sets[0].block = &c.block;
    p.freeCount = 0;
    for (int32_t i = p.setCount - 1; i >= 0; --i) {
      p.freeSets[p.freeCount++] = i;
      p.sets[i].n = 0;  // no block of this stream yet
    }
    for (int32_t i = 0; i < p.spareCount; ++i) {
      p.spares[i].models.wideQueue = c.block.models.wideQueue;
    }
  }
  c.output = nullptr;
  Caller caller{p, c};
  for (;;) {
    const int32_t index = caller.TakeFreeSet();
    int32_t primary = 0;
    const int32_t n =
        index < 0 ? 0 : DecodeChecked(c.rc, *p.sets[index].block, &primary, &c.failure);
    if (index < 0 || n <= 0 || c.rc.pastEnd) {
      if (!caller.AwaitAll(index)) {
        // A block in front is damaged: whatever the decoding after it found comes later.
        c.rc.status = kStatusBadChain;
        return kDecodeDamaged;
      }
      if (n < 0) return n == kDecodeNeedInput ? kDecodeDamaged : n;
      return c.rc.pastEnd ? kDecodeDamaged : kDecodeEnd;
    }
    caller.HandOver(index, n, primary);
  }
}
