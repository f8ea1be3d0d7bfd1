// The unpacking pipeline: the caller's thread decodes block k + 1 into one set of block buffers
// while a worker walks block k back in the other and writes it; once that passed, the caller
// reports block k + 1 and hands it over. Relies on the decoder context's two halves
// (DecodeChecked, WalkBlock) and the library's worker threads.
#include <condition_variable>
#include <mutex>
#include <new>

#include "lib/parallel.h"
#include "lib/worker.h"

struct UnpackPipeline {
  BlockDecoder spare;           // the second set of block buffers
  pthread_t thread;
  bool started = false;
  std::mutex mutex;
  std::condition_variable wake;  // a walk was handed over, or stop
  std::condition_variable done;  // the walk is done
  // The walk handed over, guarded by mutex.
  BlockDecoder* block = nullptr;
  int32_t n = 0;
  int32_t primary = 0;
  WriteBlockFn write = nullptr;
  void* writeOpaque = nullptr;
  bool busy = false;
  bool stop = false;
  // Its result, valid once busy is false again.
  bool whole = false;
};

namespace {

void* WalkerMain(void* opaque) {
  UnpackPipeline& p = *static_cast<UnpackPipeline*>(opaque);
  std::unique_lock<std::mutex> lock(p.mutex);
  for (;;) {
    p.wake.wait(lock, [&p] { return p.stop || p.block != nullptr; });
    if (p.stop) return nullptr;
    BlockDecoder& block = *p.block;
    lock.unlock();
    const uint8_t* output = nullptr;
    bool whole = WalkBlock(block, p.n, p.primary, &output);
    if (whole) p.write(p.writeOpaque, output, static_cast<size_t>(p.n));
    lock.lock();
    p.whole = whole;
    p.block = nullptr;
    p.busy = false;
    p.done.notify_all();
  }
}

void HandOver(UnpackPipeline& p, BlockDecoder& block, int32_t n, int32_t primary,
              WriteBlockFn write, void* opaque) {
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.write = write;
    p.writeOpaque = opaque;
    p.block = &block;
    p.n = n;
    p.primary = primary;
    p.busy = true;
  }
  p.wake.notify_one();
}

// Waits for the walk handed over (and the write of its bytes); false when its rows formed no
// chain.
bool AwaitWalk(UnpackPipeline& p) {
  std::unique_lock<std::mutex> lock(p.mutex);
  p.done.wait(lock, [&p] { return !p.busy; });
  return p.whole;
}

}  // namespace

size_t UnpackPipelineBytes(int32_t blockSize) {
  return sizeof(UnpackPipeline) + DecoderContextBytes(blockSize);
}

UnpackPipeline* CreateUnpackPipeline(int32_t blockSize) {
  UnpackPipeline* p = new (std::nothrow) UnpackPipeline();
  if (p == nullptr) return nullptr;
  if (!CreateBlockDecoder(p->spare, blockSize, false)) {
    delete p;
    return nullptr;
  }
  p->started = StartWorkerThread(WalkerMain, p, &p->thread);
  if (!p->started) {
    DestroyUnpackPipeline(p);
    return nullptr;
  }
  return p;
}

void DestroyUnpackPipeline(UnpackPipeline* p) {
  if (p == nullptr) return;
  if (p->started) {
    {
      std::lock_guard<std::mutex> lock(p->mutex);
      p->stop = true;
    }
    p->wake.notify_all();
    pthread_join(p->thread, nullptr);
  }
  DestroyBlockDecoder(p->spare);
  delete p;
}

int32_t UnpackStream(UnpackPipeline& p, DecoderContext& c, WriteBlockFn write, void* opaque) {
  BlockDecoder* halves[2] = {&c.block, &p.spare};
  p.spare.models.wideQueue = c.block.models.wideQueue;
  int next = 0;
  bool walking = false;
  c.output = nullptr;
  for (;;) {
    BlockDecoder& block = *halves[next];
    int32_t primary = 0;
    const int32_t n = DecodeChecked(c.rc, block, &primary, &c.failure);
    if (walking) {
      walking = false;
      if (!AwaitWalk(p)) {
        // The block in front is damaged: whatever the decoding after it found comes later.
        c.rc.status = kStatusBadChain;
        return kDecodeDamaged;
      }
    }
    if (n < 0) return n == kDecodeNeedInput ? kDecodeDamaged : n;
    if (c.rc.pastEnd) return kDecodeDamaged;
    if (n == 0) return kDecodeEnd;
    c.progress.Report(c.blockIndex++, kPhaseDecoded);
    HandOver(p, block, n, primary, write, opaque);
    walking = true;
    next ^= 1;
  }
}
