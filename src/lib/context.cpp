// SPDX-License-Identifier: MIT
// The contexts' working memory: the block buffers, the sort's tables and the coded output,
// allocated once from the block size. Relies on the transform for the text buffer's shape (its
// zero guard) and the anchor tables' size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "coder/distance.h"
#include "lib/context.h"

namespace {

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

void FreeBuffers(BlockBuffers& b, const Allocator& a) {
  a.Free(b.textBuffer);
  a.Free(b.positionArray);
  a.Free(b.symbolBuffer);
  b = BlockBuffers{};
}

// False when memory ran out (then nothing stays allocated).
bool AllocateBuffers(BlockBuffers& b, int32_t capacity, const Allocator& a) {
  b.capacity = capacity;
  b.textBuffer = static_cast<uint8_t*>(a.Allocate(TextBufferBytes(capacity)));
  b.positionArray = static_cast<int32_t*>(a.Allocate(PositionBytes(capacity)));
  b.symbolBuffer = static_cast<uint8_t*>(a.Allocate(static_cast<size_t>(capacity)));
  if (b.textBuffer == nullptr || b.positionArray == nullptr || b.symbolBuffer == nullptr) {
    FreeBuffers(b, a);
    return false;
  }
  AdviseHugePages(b.positionArray, PositionBytes(capacity));
  AdviseHugePages(b.symbolBuffer, static_cast<size_t>(capacity));
  AdviseHugePages(b.textBuffer, TextBufferBytes(capacity));
  PrepareTextBuffer(b.textBuffer);
  return true;
}

void FreeSorter(BlockSorter* sorter, const Allocator& a) {
  if (sorter == nullptr) return;
  a.Free(sorter->anchorOffset);
  a.Free(sorter->anchorRow);
  sorter->~BlockSorter();
  a.Free(sorter);
}

// The sort's tables start as zeros (from calloc with the standard allocator, so that pages the
// sort never touches, most of the key pool on most blocks, are never made resident).
BlockSorter* CreateSorter(const BlockBuffers& b, const Allocator& a) {
  void* memory = a.AllocateZeroed(sizeof(BlockSorter));
  if (memory == nullptr) return nullptr;
  BlockSorter* sorter = new (memory) BlockSorter;
  sorter->positionArray = b.positionArray;
  sorter->scratch = b.symbolBuffer;
  sorter->capacity = b.capacity;
  sorter->anchorOffset = static_cast<uint8_t*>(a.Allocate(AnchorEntries(b.capacity)));
  sorter->anchorRow =
      static_cast<int32_t**>(a.Allocate(AnchorEntries(b.capacity) * sizeof(int32_t*)));
  if (sorter->anchorOffset == nullptr || sorter->anchorRow == nullptr) {
    FreeSorter(sorter, a);
    return nullptr;
  }
  return sorter;
}

// An allocator promises malloc's alignment, enough for any standard type. A type that asks for
// more (the models' queue is 32-byte aligned for whole-vector access) is placed in a larger
// block at the next multiple of its alignment, with the address the allocator returned kept in
// the bytes just before it. ObjectBytes counts the whole block.
constexpr size_t kAllocatorAlignment = alignof(std::max_align_t);

template <typename T>
constexpr bool OverAligned() {
  return alignof(T) > kAllocatorAlignment;
}

template <typename T>
constexpr size_t ObjectBytes() {
  return OverAligned<T>() ? sizeof(T) + sizeof(void*) + alignof(T) - 1 : sizeof(T);
}

// A value-initialised T in memory from a, aligned for T; null when there is none.
template <typename T>
T* NewZeroed(const Allocator& a) {
  void* memory = a.AllocateZeroed(ObjectBytes<T>());
  if (memory == nullptr) return nullptr;
  if (!OverAligned<T>()) return new (memory) T();
  // The allocator's address is at least pointer-aligned, so the slot before the object fits
  // between the two.
  const uintptr_t raw = reinterpret_cast<uintptr_t>(memory);
  const uintptr_t at = (raw + sizeof(void*) + alignof(T) - 1) & ~(uintptr_t{alignof(T)} - 1);
  std::memcpy(reinterpret_cast<void*>(at - sizeof(void*)), &memory, sizeof(void*));
  return new (reinterpret_cast<void*>(at)) T();
}

template <typename T>
void Delete(T* object, const Allocator& a) {
  object->~T();
  void* memory = object;
  if (OverAligned<T>()) {
    std::memcpy(&memory, reinterpret_cast<const char*>(object) - sizeof(void*), sizeof(void*));
  }
  a.Free(memory);
}

}  // namespace

void* Allocator::Allocate(size_t bytes) const {
  return alloc != nullptr ? alloc(opaque, bytes) : std::malloc(bytes);
}

void* Allocator::AllocateZeroed(size_t bytes) const {
  if (alloc == nullptr) return std::calloc(1, bytes);
  void* memory = alloc(opaque, bytes);
  if (memory != nullptr) std::memset(memory, 0, bytes);
  return memory;
}

void Allocator::Free(void* memory) const {
  if (memory == nullptr) return;
  if (free != nullptr) {
    free(opaque, memory);
  } else {
    std::free(memory);
  }
}

size_t BlockEncoderBytes(int32_t blockSize) {
  return BufferBytes(blockSize) + sizeof(BlockSorter) + AnchorBytes(blockSize);
}

size_t EncoderContextBytes(int32_t blockSize) {
  return ObjectBytes<EncoderContext>() + BlockEncoderBytes(blockSize) + kOutputBytes;
}

bool CreateBlockEncoder(BlockEncoder& block, int32_t blockSize, const Allocator& allocator) {
  block = BlockEncoder{};
  if (!AllocateBuffers(block.buffers, blockSize, allocator)) return false;
  if ((block.sorter = CreateSorter(block.buffers, allocator)) == nullptr) {
    FreeBuffers(block.buffers, allocator);
    return false;
  }
  block.models.symbolBuffer = block.buffers.symbolBuffer;
  return true;
}

void DestroyBlockEncoder(BlockEncoder& block, const Allocator& allocator) {
  FreeSorter(block.sorter, allocator);
  FreeBuffers(block.buffers, allocator);
  block.sorter = nullptr;
}

bool CreateBlockDecoder(BlockDecoder& block, int32_t blockSize, bool wideQueue,
                        const Allocator& allocator) {
  block = BlockDecoder{};
  if (!AllocateBuffers(block.buffers, blockSize, allocator)) return false;
  block.models.symbolBuffer = block.buffers.symbolBuffer;
  block.models.wideQueue = wideQueue;
  return true;
}

void DestroyBlockDecoder(BlockDecoder& block, const Allocator& allocator) {
  FreeBuffers(block.buffers, allocator);
}

size_t DecoderContextBytes(int32_t blockSize) {
  return ObjectBytes<DecoderContext>() + BufferBytes(blockSize);
}

EncoderContext* CreateEncoder(int32_t blockSize, const Allocator& allocator) {
  EncoderContext* c = NewZeroed<EncoderContext>(allocator);
  if (c == nullptr) return nullptr;
  c->allocator = allocator;
  c->output = static_cast<uint8_t*>(allocator.Allocate(kOutputBytes));
  c->outputCapacity = kOutputBytes;
  if (c->output == nullptr || !CreateBlockEncoder(c->block, blockSize, allocator)) {
    DestroyEncoder(c);
    return nullptr;
  }
  return c;
}

void DestroyEncoder(EncoderContext* c) {
  if (c == nullptr) return;
  const Allocator a = c->allocator;
  DestroyBlockEncoder(c->block, a);
  a.Free(c->output);
  Delete(c, a);
}

DecoderContext* CreateDecoder(int32_t blockSize, const Allocator& allocator) {
  DecoderContext* c = NewZeroed<DecoderContext>(allocator);
  if (c == nullptr) return nullptr;
  c->allocator = allocator;
  if (!CreateBlockDecoder(c->block, blockSize, DcWideQueueAvailable(), allocator)) {
    Delete(c, allocator);
    return nullptr;
  }
  return c;
}

void DestroyDecoder(DecoderContext* c) {
  if (c == nullptr) return;
  const Allocator a = c->allocator;
  DestroyBlockDecoder(c->block, a);
  Delete(c, a);
}
