// The working memory of a run: buffers sized from the block size, allocated once.
#pragma once
#include <cstdint>
#include <cstdio>

constexpr int32_t kGuardSize = 4004;            // zero bytes in front of the block
constexpr int32_t kDefaultBlockSize = 0x400000;
constexpr int32_t kMaxBlockSize = 0x10000000;

extern int32_t blockSize;        // process-wide block size
extern uint8_t* textBuffer;      // blockSize + 4005 bytes; the block starts kGuardSize bytes in
extern int32_t* positionArray;   // blockSize + 1 entries
extern uint8_t* symbolBuffer;    // blockSize bytes, also held by the ModelSet
extern int32_t memoryFigure;     // 6 * blockSize + 4005 + 555832

inline uint8_t* BlockStart() { return textBuffer + kGuardSize; }

// Allocates everything for blockSize and attaches the coder. Returns false when memory ran out
// (then nothing stays allocated).
bool AllocateBuffers(int32_t direction, FILE* stream);
int32_t AllocateTables(int32_t size, int32_t direction, FILE* stream);  // -1 when out of memory
void FreeTables();
void FreeBuffers();  // FreeTables and the text buffer; safe when nothing was allocated
