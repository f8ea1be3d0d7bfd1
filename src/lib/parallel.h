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
// A pipeline of up to workers (>= 1) walkers for blocks of up to blockSize bytes; fewer when a
// thread cannot be started, nullptr when none can or memory ran out.
UnpackPipeline* CreateUnpackPipeline(int32_t blockSize, int32_t workers);
void DestroyUnpackPipeline(UnpackPipeline* pipeline);  // null is allowed
int32_t UnpackPipelineWorkers(const UnpackPipeline& pipeline);

// Before a stream: every walk of the last one is waited for and every set is free; own (the
// decoder context's block state) is the first set.
void BeginWalks(UnpackPipeline& pipeline, BlockDecoder& own);
// The block state of a free set to decode the next block into (its index in *index), or null
// when every set is in use. The set stays free until HandOverWalk.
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
