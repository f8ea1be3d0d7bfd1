// SPDX-License-Identifier: MIT
// Hooks for the tests and benchmarks of the pipelines: the serial stage's own time, the bound on
// the bytes held for later streams and its peak, and one stream through each pipeline on its
// own. The library's calls do not use them. Relies on the pipelines (parallel.h).
#pragma once
#include <cstddef>
#include <cstdint>

#include "lib/parallel.h"
#include "lib/unpack.h"

// Processor seconds the caller's thread has spent in the serial stage since the pipeline was
// created: replaying the blocks' records and coding the blocks, or their rests, that it models
// itself (not the waits for the workers, nor the progress reports), for a benchmark to tell the
// serial stage's own speed.
double PipelineSerialSeconds(const PackPipeline& pipeline);

// Coded bytes held for streams whose turn has not come: coding a later stream's block ahead of
// its turn starts only while fewer than bytes are held (0: never ahead; 32 MiB unless set), so
// that at most bytes plus one block's coded bytes a worker are held. The peak held since the
// pipeline was created.
void SetPipelineHeldBound(PackPipeline& pipeline, size_t bytes);
size_t PipelineHeldPeak(PackPipeline& pipeline);

// Codes one stored file read through read into context's coder, ending with the block of length
// 0 and draining every byte: the same calls to the drain and the progress as BeginEncodeStream
// and EncodeBlock on every block. kBlockInternalError: an invariant broke (context.failure says
// which; blocks behind it are not coded, no worker is left busy).
BlockResult PackStream(PackPipeline& pipeline, EncoderContext& context, ReadBlockFn read,
                        void* opaque);

// For tests and benchmarks: decodes context's current stored file (SetDecoderInput with its end
// declared, BeginDecodeStream) to its end with pipeline's walkers, each block's bytes to write
// in order on the caller's thread. kBlockEnd (whole), kBlockDamaged (context.rc.status says
// why) or kBlockInternalError.
using WriteBlockFn = void (*)(void* opaque, const uint8_t* bytes, size_t count);
int32_t UnpackStream(UnpackPipeline& pipeline, DecoderContext& context, WriteBlockFn write,
                     void* opaque);
