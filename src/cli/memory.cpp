// The working memory of a run: the text buffer with its guard, the position array and the
// symbol buffer, allocated once from the block size. Relies on the range coder (RcAttach) and
// the ModelSet, which holds the symbol buffer.
#include "cli/memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "coder/models.h"
#include "coder/rangecoder.h"

int32_t blockSize = kDefaultBlockSize;
uint8_t* textBuffer = nullptr;
int32_t* positionArray = nullptr;
uint8_t* symbolBuffer = nullptr;
int32_t memoryFigure = 0;

// The fixed share of the memory figure that stands for the static tables.
constexpr int32_t kStaticTables = 555832;

namespace {

// Asks for huge pages over the whole 2 MiB chunks inside a buffer. The sort and the inverse walk
// make one random access per position; with 4 KiB pages nearly every one of them also misses the
// address translation cache. Only chunks the buffer covers entirely are advised, so no page
// beyond the buffer's own bytes becomes resident. Advice that the system refuses changes nothing.
void AdviseHugePages(void* buffer, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{1} << 21;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(buffer) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(buffer) + bytes) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)buffer;
  (void)bytes;
#endif
}

}  // namespace

int32_t AllocateTables(int32_t size, int32_t direction, FILE* stream) {
  positionArray = static_cast<int32_t*>(std::malloc((static_cast<size_t>(size) + 1) * 4));
  RcAttach(static_cast<uint8_t>(direction), stream);
  symbolBuffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
  models.symbolBuffer = symbolBuffer;
  if (positionArray == nullptr || symbolBuffer == nullptr) {
    FreeTables();
    return -1;
  }
  AdviseHugePages(positionArray, (static_cast<size_t>(size) + 1) * 4);
  AdviseHugePages(symbolBuffer, static_cast<size_t>(size));
  return 4 * size + size + kStaticTables;
}

void FreeTables() {
  std::free(positionArray);
  positionArray = nullptr;
  std::free(symbolBuffer);
  symbolBuffer = nullptr;
  models.symbolBuffer = nullptr;
}

bool AllocateBuffers(int32_t direction, FILE* stream) {
  // The spare byte after the block is part of the 4005.
  textBuffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(blockSize) + kGuardSize + 1));
  if (textBuffer == nullptr) return false;
  memoryFigure = blockSize + kGuardSize + 1;
  int32_t tables = AllocateTables(blockSize, direction, stream);
  if (tables < 0) {
    FreeBuffers();
    return false;
  }
  memoryFigure += tables;
  AdviseHugePages(textBuffer, static_cast<size_t>(blockSize) + kGuardSize + 1);
  // The whole guard is zeroed, also for blocks smaller than it: the sort reads every byte in
  // front of the block as zero, and must never see memory that was never written.
  std::memset(textBuffer, 0, kGuardSize);
  return true;
}

void FreeBuffers() {
  FreeTables();
  std::free(textBuffer);
  textBuffer = nullptr;
}
