// SPDX-License-Identifier: MIT
// Contexts whose types ask for more alignment than an allocator gives (the decoder's queue is
// 32-byte aligned for whole-vector access) come aligned from any allocator that keeps malloc's
// promise: a caller's allocator that hands out 16-aligned but never 32-aligned memory is used for
// a round trip (an ASan+UBSan build reports any misaligned access), and the contexts
// made on it are checked for their types' alignment. Relies on quen.h and lib/context.h.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/context.h"
#include "quen.h"
#include "support/generate.h"

namespace {

// Hands out addresses that are 16 past a multiple of 32; the bytes before each hold what malloc
// returned. Counts what is outstanding, so that a leak or a stray free shows.
struct MisalignedHeap {
  long outstanding = 0;
  static void* Alloc(void* opaque, size_t size) {
    char* raw = static_cast<char*>(std::malloc(size + 64));
    if (raw == nullptr) return nullptr;
    uintptr_t at = (reinterpret_cast<uintptr_t>(raw) + 32 + 31) & ~uintptr_t{31};
    at += 16;
    reinterpret_cast<char**>(at)[-1] = raw;
    ++static_cast<MisalignedHeap*>(opaque)->outstanding;
    return reinterpret_cast<void*>(at);
  }
  static void Free(void* opaque, void* address) {
    if (address == nullptr) return;
    --static_cast<MisalignedHeap*>(opaque)->outstanding;
    std::free(static_cast<char**>(address)[-1]);
  }
};

TEST(ApiAlignment, ContextsAreAlignedOnAnAllocatorOfSixteenByteAlignment) {
  MisalignedHeap heap;
  Allocator a;
  a.alloc = MisalignedHeap::Alloc;
  a.free = MisalignedHeap::Free;
  a.opaque = &heap;
  // The allocator keeps its word: 16-aligned, never 32-aligned.
  void* probe = a.Allocate(100);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(probe) % 32, 16u);
  a.Free(probe);
  static_assert(alignof(DecoderContext) > 16, "the test needs an over-aligned context");
  for (int32_t blockSize : {1, 4096}) {
    DecoderContext* d = CreateDecoder(blockSize, a);
    EncoderContext* e = CreateEncoder(blockSize, a);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d) % alignof(DecoderContext), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(e) % alignof(EncoderContext), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&d->block.models.queue) % 32, 0u);
    DestroyDecoder(d);
    DestroyEncoder(e);
  }
  EXPECT_EQ(heap.outstanding, 0);
}

// Both queue forms of the decoder (the wide one moves whole 32-byte vectors where AVX2 is there).
TEST(ApiAlignment, ARoundTripOnTheMisalignedAllocator) {
  MisalignedHeap heap;
  const quen_allocator allocator{MisalignedHeap::Alloc, MisalignedHeap::Free, &heap};
  const std::string data = gen::Text(40000, 3) + gen::Noise(9000, 4);
  const uint32_t blockSize = 8192;
  quen_encoder* e = quen_encoder_create(&allocator);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, blockSize), QUEN_OK);
  std::string coded(quen_encode_bound(data.size(), blockSize), '\0');
  size_t codedSize = 0;
  ASSERT_EQ(quen_encode(e, &coded[0], coded.size(), &codedSize, data.data(), data.size()), QUEN_OK);
  coded.resize(codedSize);
  quen_encoder_free(e);
  for (uint64_t wide : {0u, 1u}) {
    quen_decoder* d = quen_decoder_create(&allocator);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(quen_decoder_set_param(d, QUEN_PARAM_BLOCK_SIZE, blockSize), QUEN_OK);
    ASSERT_EQ(quen_decoder_set_param(d, QUEN_PARAM_WIDE_QUEUE, wide), QUEN_OK);
    std::string out(data.size(), '\0');
    size_t size = 0;
    ASSERT_EQ(quen_decode(d, &out[0], out.size(), &size, coded.data(), coded.size(), nullptr),
              QUEN_OK);
    EXPECT_EQ(out, data);
    quen_decoder_free(d);
  }
  EXPECT_EQ(heap.outstanding, 0);
}

}  // namespace
