// SPDX-License-Identifier: MIT
// The inverse transform: walks the rows of a decoded transformed block and gives back the block's
// bytes. InverseWalk holds the walk's byte counts; the large buffers are the caller's, and the
// chained walk keeps its chunk links and segment table in the dead transformed block. The chained
// walk of a large block may be shared with other threads that the caller lends it.
#pragma once
#include <cstdint>

enum WalkKind { kWalkPlain, kWalkPacked, kWalkChains, kWalkWideChains };

// The fastest walk that n and the spare bytes allow: chained from 2^18 rows when spare and the
// dead text hold the bytes and the chunk tables, over packed words below 2^24 rows.
WalkKind ChooseWalk(int32_t n, int32_t spareBytes);

// Threads lent to a chained walk. offer(opaque, part, walk, most) lets up to most idle threads
// each call part(walk) once, at once with the caller; withdraw(opaque) returns once no thread
// may start a part any more and every part started has returned. A part may find nothing left
// to do.
struct WalkHelpers {
  void (*offer)(void* opaque, void (*part)(void* walk), void* walk, int32_t most);
  void (*withdraw)(void* opaque);
  void* opaque;
};

// Blocks from this many rows up share their chained walk with the helpers given to UndoTransform.
constexpr int32_t kMinSharedWalk = 1 << 22;

struct InverseWalk {
  // Gives back the n bytes of the block whose transformed block is text[0..n-1] with primary
  // index 0 <= primary < n, and points *output at them. links: n + 1 entries of scratch (the
  // position array). kWalkPacked keeps each row's link and symbol in one word (n < 2^24);
  // kWalkPlain keeps only the row, the symbol found from the row's byte group. Both put the
  // bytes in text, whose transformed block they destroy. kWalkChains runs many walks at once over
  // packed words, kWalkWideChains over words that hold only the row, for any n; both put their
  // bytes in spare (spareBytes) and then in text, and the block's bytes in the links. A walk that
  // n or the spare bytes do not allow (see ChooseWalk) gives way to the one ChooseWalk picks. The
  // block may be damaged: returns false when its rows do not form one chain through the block,
  // never writing outside links, spare and text[0..n-1]. helpers (may be null): threads that
  // walk chains of the same block beside the caller, from kMinSharedWalk rows up, as far as
  // the spare bytes hold the extra part-filled chunks; the bytes are the same.
  bool UndoTransform(uint8_t* text, int32_t n, int32_t primary, int32_t* links, uint8_t* spare,
                     int32_t spareBytes, WalkKind kind, const uint8_t** output,
                     const WalkHelpers* helpers = nullptr);

  int32_t count[256];  // byte counts, then the next free row of each byte's group
};
