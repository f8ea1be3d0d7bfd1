// The inverse transform: walks the rows of a decoded transformed block and gives back the block's
// bytes. InverseWalk holds the walk's tables (byte counts and the chained walk's chunks); the
// large buffers are the caller's.
#pragma once
#include <cstdint>

enum WalkKind { kWalkPlain, kWalkPacked, kWalkChains };

// The fastest walk that n and the spare bytes allow.
WalkKind ChooseWalk(int32_t n, int32_t spareBytes);

struct InverseWalk {
  static constexpr int kChains = 64;     // walks that run at once in the chained walk
  static constexpr int32_t kMaxChunks = ((1 << 23) >> 12) + kChains + 1;

  // Gives back the n bytes of the block whose transformed block is text[0..n-1] with primary
  // index 0 <= primary < n, and points *output at them. links: n + 1 entries of scratch (the
  // position array). kWalkPlain puts the bytes in spare (at least n bytes); kWalkPacked keeps each
  // row's link and symbol in one word (n < 2^24) and puts the bytes in text; kWalkChains also
  // runs many walks at once, with their bytes in spare (spareBytes) and then in text, whose
  // transformed block it destroys (2^18 <= n < 2^23, spare and text as ChooseWalk demands), and
  // puts the bytes in the links. The block may be damaged: returns false when its rows do not
  // form one chain through the block, never writing outside text[0..n-1], spare and links.
  bool UndoTransform(uint8_t* text, int32_t n, int32_t primary, int32_t* links, uint8_t* spare,
                     int32_t spareBytes, WalkKind kind, const uint8_t** output);

  // One chain of the chained walk.
  struct Chain {
    uint32_t row;     // the row to visit next
    uint32_t head;    // the row the chain began at
    int32_t chunk;    // the chunk being filled, and the chain's first chunk
    int32_t first;
    uint8_t* out;     // the next byte of the chunk, and the chunk's end
    uint8_t* end;
    bool atHead;      // the next row is the chain's own head (not yet left)
  };

  void LinkPacked(const uint8_t* text, int32_t n, int32_t primary, int32_t start, uint32_t* link);
  bool WalkPacked(int32_t n, int32_t primary, int32_t start, const uint32_t* link, uint8_t* out);
  bool WalkPlain(const uint8_t* text, int32_t n, int32_t primary, int32_t start, int32_t* link,
                 uint8_t* out);
  bool WalkChains(int32_t n, int32_t primary, int32_t start, uint32_t* link, uint8_t* pool,
                  int32_t poolBytes, uint8_t* poolTail);

  int32_t count[256];  // byte counts, then the next free row of each byte's group
  // Chunks of output: chunk c lives in the pool (spare buffer, then the dead transformed block).
  int32_t chunkNext[kMaxChunks];  // the chain's next chunk, -1 at its end
  int32_t chunkFill[kMaxChunks];  // bytes written into the chunk
};
