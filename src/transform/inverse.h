// The inverse transform: decodes and writes one block of a stored file.
#pragma once
#include <cstdint>
#include <cstdio>

// Decodes the next coded block of the current stored file (the coder is primed at the file's
// first block) and writes its bytes to out, or discards them when out is nullptr.
// text: the block's start in the text buffer (block size bytes); the position array serves as
// the link array. The coded stream is hostile input: returns the block length written, 0 at the
// end of the stored file, or -1 for a damaged block (decodeStatus says why), without writing
// outside the working memory.
int32_t DecodeBlock(uint8_t* text, FILE* out);

enum WalkKind { kWalkPlain, kWalkPacked, kWalkChains, kWalkWideChains };

// Writes the n bytes of the block whose transformed block is text[0..n-1] with primary index
// 0 <= primary < n. links: n + 1 entries of scratch (the position array). kWalkPacked keeps each
// row's link and symbol in one word (n < 2^24); kWalkPlain keeps them apart. kWalkChains runs many
// walks at once over packed words, kWalkWideChains over words that hold only the row (the symbol
// is found from the row's byte group), for any n; both put their bytes in spare (spareBytes) and
// then in text, whose transformed block they destroy. A walk that n or the spare bytes do not
// allow (see ChooseWalk) gives way to the one ChooseWalk picks. The block may be damaged: returns
// false when its rows do not form one chain through the block, after writing at most n bytes,
// and never writes outside links, spare and text[0..n-1].
bool UndoTransform(uint8_t* text, int32_t n, int32_t primary, int32_t* links, uint8_t* spare,
                   int32_t spareBytes, FILE* out, WalkKind kind);
// The fastest walk that n and the spare bytes allow: chained from 2^18 rows when spare and the
// dead text hold the bytes and the chunk tables, over packed words below 2^24 rows.
WalkKind ChooseWalk(int32_t n, int32_t spareBytes);
