// The contexts' working memory: the block buffers, the sort's tables and the coded output,
// allocated once from the block size. Relies on the transform for the text buffer's shape (its
// zero guard) and the anchor tables' size.
#include <cstdlib>
#include <cstring>
#include <new>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "coder/distance.h"
#include "lib/context.h"

namespace {

// The fixed share of the memory figure that stands for the static tables of the first form.
constexpr int32_t kStaticTables = 555832;
// The coded bytes held before they are drained: large enough for full-speed output.
constexpr size_t kOutputBytes = size_t{1} << 16;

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

size_t PositionBytes(int32_t capacity) { return (static_cast<size_t>(capacity) + 1) * 4; }

size_t BufferBytes(int32_t capacity) {
  return TextBufferBytes(capacity) + PositionBytes(capacity) + static_cast<size_t>(capacity);
}

size_t AnchorBytes(int32_t capacity) {
  return AnchorEntries(capacity) * (sizeof(uint8_t) + sizeof(int32_t*));
}

void FreeBuffers(BlockBuffers& b) {
  std::free(b.textBuffer);
  std::free(b.positionArray);
  std::free(b.symbolBuffer);
  b = BlockBuffers{};
}

// False when memory ran out (then nothing stays allocated).
bool AllocateBuffers(BlockBuffers& b, int32_t capacity) {
  b.capacity = capacity;
  b.textBuffer = static_cast<uint8_t*>(std::malloc(TextBufferBytes(capacity)));
  b.positionArray = static_cast<int32_t*>(std::malloc(PositionBytes(capacity)));
  b.symbolBuffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity)));
  if (b.textBuffer == nullptr || b.positionArray == nullptr || b.symbolBuffer == nullptr) {
    FreeBuffers(b);
    return false;
  }
  AdviseHugePages(b.positionArray, PositionBytes(capacity));
  AdviseHugePages(b.symbolBuffer, static_cast<size_t>(capacity));
  AdviseHugePages(b.textBuffer, TextBufferBytes(capacity));
  PrepareTextBuffer(b.textBuffer);
  return true;
}

void FreeSorter(BlockSorter* sorter) {
  if (sorter == nullptr) return;
  std::free(sorter->anchorOffset);
  std::free(sorter->anchorRow);
  sorter->~BlockSorter();
  std::free(sorter);
}

// The sort's tables start as zeros from calloc, so that pages the sort never touches (most of
// the key pool on most blocks) are never made resident.
BlockSorter* CreateSorter(const BlockBuffers& b) {
  void* memory = std::calloc(1, sizeof(BlockSorter));
  if (memory == nullptr) return nullptr;
  BlockSorter* sorter = new (memory) BlockSorter;
  sorter->positionArray = b.positionArray;
  sorter->scratch = b.symbolBuffer;
  sorter->capacity = b.capacity;
  sorter->anchorOffset = static_cast<uint8_t*>(std::malloc(AnchorEntries(b.capacity)));
  sorter->anchorRow =
      static_cast<int32_t**>(std::malloc(AnchorEntries(b.capacity) * sizeof(int32_t*)));
  if (sorter->anchorOffset == nullptr || sorter->anchorRow == nullptr) {
    FreeSorter(sorter);
    return nullptr;
  }
  return sorter;
}

}  // namespace

int32_t MemoryFigure(int32_t blockSize) {
  return blockSize + kGuardSize + 1 + 4 * blockSize + blockSize + kStaticTables;
}

size_t BlockEncoderBytes(int32_t blockSize) {
  return BufferBytes(blockSize) + sizeof(BlockSorter) + AnchorBytes(blockSize);
}

size_t EncoderContextBytes(int32_t blockSize) {
  return sizeof(EncoderContext) + BlockEncoderBytes(blockSize) + kOutputBytes;
}

bool CreateBlockEncoder(BlockEncoder& block, int32_t blockSize) {
  block = BlockEncoder{};
  if (!AllocateBuffers(block.buffers, blockSize)) return false;
  if ((block.sorter = CreateSorter(block.buffers)) == nullptr) {
    FreeBuffers(block.buffers);
    return false;
  }
  block.models.symbolBuffer = block.buffers.symbolBuffer;
  return true;
}

void DestroyBlockEncoder(BlockEncoder& block) {
  FreeSorter(block.sorter);
  FreeBuffers(block.buffers);
  block.sorter = nullptr;
}

size_t DecoderContextBytes(int32_t blockSize) {
  return sizeof(DecoderContext) + BufferBytes(blockSize);
}

EncoderContext* CreateEncoder(int32_t blockSize) {
  EncoderContext* c = new (std::nothrow) EncoderContext();
  if (c == nullptr) return nullptr;
  c->output = static_cast<uint8_t*>(std::malloc(kOutputBytes));
  c->outputCapacity = kOutputBytes;
  if (c->output == nullptr || !CreateBlockEncoder(c->block, blockSize)) {
    DestroyEncoder(c);
    return nullptr;
  }
  return c;
}

void DestroyEncoder(EncoderContext* c) {
  if (c == nullptr) return;
  DestroyBlockEncoder(c->block);
  std::free(c->output);
  delete c;
}

bool CreateBlockDecoder(BlockDecoder& block, int32_t blockSize, bool wideQueue) {
  block = BlockDecoder{};
  if (!AllocateBuffers(block.buffers, blockSize)) return false;
  block.models.symbolBuffer = block.buffers.symbolBuffer;
  block.models.wideQueue = wideQueue;
  return true;
}

void DestroyBlockDecoder(BlockDecoder& block) { FreeBuffers(block.buffers); }

DecoderContext* CreateDecoder(int32_t blockSize) {
  DecoderContext* c = new (std::nothrow) DecoderContext();
  if (c == nullptr) return nullptr;
  if (!CreateBlockDecoder(c->block, blockSize, DcWideQueueAvailable())) {
    delete c;
    return nullptr;
  }
  return c;
}

void DestroyDecoder(DecoderContext* c) {
  if (c == nullptr) return;
  DestroyBlockDecoder(c->block);
  delete c;
}
