// SPDX-License-Identifier: MIT
// Coding ahead of the turn: a worker codes a later stream's blocks on that stream's own range
// coder while the caller's thread is still on an earlier stream, holding the coded bytes and
// marks (within a bound) until the stream's turn comes; then the caller hands them on in order
// and takes the coder's state over. Called with the pipeline's mutex held, as each says. Relies
// on the pipeline's state (pack_pipeline.h).
#pragma once
#include <mutex>

#include "lib/pack_pipeline.h"

// Drops what a stream coded ahead held.
void ClearHeld(AheadCoder& coder);
// A done block a worker may code ahead of its stream's turn: the next block of a later stream
// that no one codes, while the held bytes are below their bound. Null when there is none.
Slot* FindAhead(PackPipeline& pipeline);
// Codes slot's block on its stream's own coder, ahead of the stream's turn; called and
// returning with the lock held.
void CodeAhead(PackPipeline& pipeline, Slot& slot, std::unique_lock<std::mutex>& lock);
// Hands what a stream coded ahead held to the caller, in order, and moves its coder's state
// into the context's coder, the bytes not yet drained with it. Called with the lock held, the
// stream not busy; false when a held byte was lost.
bool TakeOver(PackPipeline& pipeline, EncoderContext& context, StreamInfo& info,
              std::unique_lock<std::mutex>& lock);
