// SPDX-License-Identifier: MIT
// Packing a stored file on worker threads: blocks are sorted and modelled on the workers, their
// coder calls recorded (coder/record.h), and the one range coder of the stream replays the
// records in block order (on the caller's thread, or for a later file on a worker), so that the
// archive is byte for byte the one a single EncoderContext makes. Progress is reported in block
// order on the caller's thread.
// Workers run with kSortStackBytes of stack and every signal blocked. Relies on the contexts of
// context.h and POSIX threads.
#pragma once
#include <cstddef>
#include <cstdint>

#include "lib/context.h"
#include "lib/pack.h"

struct PackPipeline;

// Bytes a pipeline with threads workers (>= 1) holds beside the EncoderContext it codes for:
// each worker's block state and its record buffer (allocated, resident as far as used).
size_t PackPipelineBytes(int32_t blockSize, int32_t threads);
// A pipeline of up to threads workers for blocks of up to blockSize bytes; fewer when a thread
// cannot be started, nullptr when none can or memory ran out.
PackPipeline* CreatePackPipeline(int32_t blockSize, int32_t threads);
// Stops the workers and frees everything (null is allowed).
void DestroyPackPipeline(PackPipeline* pipeline);
int32_t PipelineThreads(const PackPipeline& pipeline);

// Several files one after the other, each its own stream (streams count from 0), the workers'
// form of RunPack (lib/pack.h). Blocks of later files are read and sorted while earlier ones are
// still coded, and a worker codes a later file's blocks on that stream's own coder ahead of its
// turn, its coded bytes and marks held (bounded: code_ahead.h) until the turn comes;
// so the files' serial stages run side by side. The coded bytes still leave in stream order,
// marks come in order, and no more blocks are held than the pipeline has workers. All calls come
// on the caller's thread.
// kBlockOk after every stream's end, kBlockStopped when an end said stop (no later stream was
// begun), kBlockInternalError (an invariant broke: context.failure says which; blocks behind
// it are not coded, no worker is left busy); kBlockPaused and kBlockNeedOutput leave the
// run open, to go on at the next call with the same source.
BlockResult PackStreams(PackPipeline& pipeline, EncoderContext& context, const PackSource& source);
// Ends an open run: no block is left on a worker and what was coded of it is dropped.
void AbandonPackStreams(PackPipeline& pipeline);

// Unpacking's walkers: the caller's thread decodes block after block, each into a free set of
// block buffers, and hands it over; the walkers undo the blocks' transforms (several at once
// when decoding runs ahead, a large block's walk shared by idle walkers), and the caller's thread
// takes the walked blocks back in block order. Every call below comes from the caller's thread.
struct UnpackPipeline;

// Bytes a pipeline of workers walkers (each with its own set of block buffers) holds beside the
// DecoderContext it decodes for.
size_t UnpackPipelineBytes(int32_t blockSize, int32_t workers);
// A pipeline of up to workers (>= 1) walkers for blocks of up to blockSize bytes, nullptr when
// memory ran out. Nothing large is made yet: the walkers start when the first block is handed
// over (fewer when a thread cannot be started; with none, blocks are walked on the caller's
// thread), and a spare set is allocated when a block finds no set free (none once memory ran
// out for one: the block then waits for a set).
UnpackPipeline* CreateUnpackPipeline(int32_t blockSize, int32_t workers);
void DestroyUnpackPipeline(UnpackPipeline* pipeline);  // null is allowed
// The walkers running: 0 until the first block was handed over.
int32_t UnpackPipelineWorkers(const UnpackPipeline& pipeline);
// The sets of block buffers made beside the decoder context's own.
int32_t UnpackPipelineSpares(const UnpackPipeline& pipeline);

// Before a stream: every walk of the last one is waited for and every set is free; own (the
// decoder context's block state) is the first set.
void BeginWalks(UnpackPipeline& pipeline, BlockDecoder& own);
// The block state of a free set to decode the next block into (its index in *index), or null
// when every set is in use and no spare can be made. The set stays free until HandOverWalk.
BlockDecoder* FreeWalkSet(UnpackPipeline& pipeline, int32_t* index);
// Hands the block decoded into set index (n >= 1 bytes, the row primary) to the walkers.
void HandOverWalk(UnpackPipeline& pipeline, int32_t index, int32_t n, int32_t primary);
// Blocks handed over and not yet given back.
int64_t WalksInFlight(const UnpackPipeline& pipeline);
// The oldest block handed over and not given back, once walked (waiting for it with wait):
// true with its length in *n and its bytes at *output (null when its rows form no chain, or a
// block in front of it did not), false when none is in flight (or, without wait, it is not
// walked yet). Its bytes stay until GiveBackOldest.
bool OldestWalk(UnpackPipeline& pipeline, bool wait, const uint8_t** output, int32_t* n);
void GiveBackOldest(UnpackPipeline& pipeline);
// Waits for every walk in flight and gives every set back (a stream dropped or ended in damage).
void AwaitWalks(UnpackPipeline& pipeline);

// Entries overlapped: the blocks of a WrittenEntry are handed over with it and the pipeline
// writes them itself, in block order across entries, as soon as each is walked and those before
// it are written: on the walker that walked it or on the caller's thread, one write at a time.
// So the walks and writes of one entry go on while the caller's thread decodes the next. A
// walk that finds no chain or a write that says stop ends writing: no later block is written.
// The fields are the pipeline's (under its mutex) from BeginWrites until AwaitWrittenEntry.
struct WrittenEntry {
  int (*write)(void* opaque, const void* bytes, size_t count) = nullptr;
  void* opaque = nullptr;
  // Called (when set) once the entry is finished, with opaque and its result as a code of quen.h,
  // by the thread that finished it, under the same turn as the writes.
  void (*done)(void* opaque, int result) = nullptr;
  // Called (when set) for each block in order just before its write, or before the failure of
  // its walk: the decoded mark, as one thread gives it.
  void (*mark)(void* opaque, uint64_t block, int phase) = nullptr;
  void* markOpaque = nullptr;
  bool doneCalled = false;
  bool finished = false;  // done returned (or there was none to call)
  int64_t handed = 0;             // blocks handed over
  int64_t written = 0;            // blocks written, or dropped once writing ended
  bool decoded = false;           // no block of it is handed over any more
  BlockResult failed = kBlockOk;  // a walk of a block of it (kBlockDamaged) or a write
  Status failedDamage = kStatusOk;  // (kBlockStopped) ended writing, or it came after that
  BlockResult ended = kBlockEnd;  // how its decoding ended (behind every block it handed over)
  Status endedDamage = kStatusOk;
};
// A finished entry's result: the failure of one of its blocks first (each lies in front of
// where decoding broke), else how its decoding ended.
inline BlockResult WrittenResult(const WrittenEntry& entry, Status* damage) {
  *damage = entry.failed != kBlockOk ? entry.failedDamage : entry.endedDamage;
  return entry.failed != kBlockOk ? entry.failed : entry.ended;
}

// Before an overlapped entry: as BeginWalks when no block is in flight (else they go on).
void BeginWrites(UnpackPipeline& pipeline, BlockDecoder& own);
// A free set to decode the next block into (its index in *index): while none is free and no
// spare can be made, the caller's thread walks a handed-over block no walker has taken yet (and may then write it and
// those behind it), or waits for a write to free one. Null once writing ended.
BlockDecoder* TakeFreeSet(UnpackPipeline& pipeline, int32_t* index);
// Hands the block decoded into set index (n >= 1 bytes) over as entry's, to be walked by a
// walker, or here on the caller's thread (a small block, not worth a hand-over).
void HandOverWrite(UnpackPipeline& pipeline, int32_t index, int32_t n, int32_t primary,
                   WrittenEntry& entry, bool here);
// The entry's decoding ended with ended (kBlockEnd: whole) and damage; spare (or -1) is the set
// TakeFreeSet gave for a block that never came, given back.
void EndWrittenEntry(UnpackPipeline& pipeline, WrittenEntry& entry, BlockResult ended,
                     Status damage, int32_t spare);
// Waits until every block of entry (whose decoding ended) is written or dropped (and its done
// called), walking
// untaken blocks meanwhile; its result: kBlockEnd, or the first failure in its block order (a
// failed walk or write of a block in front of where decoding broke comes first).
BlockResult AwaitWrittenEntry(UnpackPipeline& pipeline, WrittenEntry& entry, Status* damage);
// True (with the failure's result and damage) once a walk or a write ended writing.
bool WritesEnded(UnpackPipeline& pipeline, BlockResult* result, Status* damage);
// Waits until no block handed over with an entry is in flight; with drop, none of them is
// written any more (a write in progress is waited for), so that the entries may go.
void AwaitWrites(UnpackPipeline& pipeline, bool drop);
