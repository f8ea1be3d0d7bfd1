// The inverse transform: decodes and writes one block of a stored file.
#pragma once
#include <cstdint>
#include <cstdio>

// text: the block's first byte in the text buffer (block size bytes). out: the output file, or
// nullptr to decode and discard. Returns the block length written, 0 at the end of the stored
// file, or -1 for a damaged block (decodeStatus says why).
int32_t DecodeBlock(uint8_t* text, FILE* out);
