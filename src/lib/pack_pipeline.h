// SPDX-License-Identifier: MIT
// The packing pipeline's state, shared by its files: the slots of blocks on the workers
// (parallel.cpp), the streams coded ahead of their turn and what they hold (code_ahead.cpp), and
// the test and benchmark hooks (pipeline_hooks.cpp). Internal to those files; every other part
// of the library sees the pipeline through parallel.h. Relies on the contexts of context.h.
#pragma once
#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "lib/context.h"
#include "lib/pack.h"

// Coded bytes a run holds for streams whose turn has not come, unless the caller sets another
// bound: coding of a later stream's block starts only below it.
constexpr size_t kHeldBytes = size_t{32} << 20;
// The output buffer of a stream coded ahead; the same size as the context's, so that its bytes
// reach the caller's drain in the same pieces.
constexpr size_t kAheadOutputBytes = size_t{1} << 16;

// kSlotFilling: the caller's thread is reading a block into it (pushed input may leave it so
// between calls).
enum SlotState { kSlotFree, kSlotFilling, kSlotQueued, kSlotModelling, kSlotDone, kSlotCoding };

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
  // The run in progress, the caller's thread's alone: it lasts across calls when the input is
  // pushed (a run paused for input or output goes on at the next call).
  bool running = false;
  Run run;
  Slot* filling = nullptr;        // the block being read, filled bytes of it so far
  int32_t filled = 0;
};

inline StreamInfo& InfoOf(PackPipeline& p, int64_t stream) {
  return p.streams[stream % p.streamCount];
}

// The serial stage of a block on the stream's coder rc: its marks, then its records replayed
// and, when they did not all fit, the rest of its numbers coded here (all of them when a first
// position did not fit). Returns the broken invariant, or null.
const InternalCheck* CodeSlot(RangeCoder& rc, const Progress& progress, Slot& slot, int64_t k);

