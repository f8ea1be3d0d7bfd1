// SPDX-License-Identifier: MIT
// One stored file's coded stream through the public API: fixed vectors, one-shot and streaming
// with every pairing of small and large buffers giving the same bytes, the bound against
// adversarial inputs, the decoder's errors and unused bytes, parameters, the allocator and the
// memory limit. Only quen.h is used.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quen.h"
#include "support/generate.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Passes no allocator and hands ownership to the test, which must call quen_encoder_free. The
// checks are EXPECT because gtest's ASSERT macros return without a value and don't compile in a
// function that returns one.
quen_encoder* Encoder(uint32_t blockSize) {
  quen_encoder* e = quen_encoder_create(nullptr);
  EXPECT_NE(e, nullptr);
  EXPECT_EQ(quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, blockSize), QUEN_OK);
  return e;
}

quen_decoder* Decoder(uint32_t blockSize) {
  quen_decoder* d = quen_decoder_create(nullptr);
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(quen_decoder_set_param(d, QUEN_PARAM_BLOCK_SIZE, blockSize), QUEN_OK);
  return d;
}

// blockSize must be the value set on e: the bound is computed from the argument, not read from the
// context. The buffer starts at the worst case and is cut to the size the call reports.
Bytes EncodeOnce(quen_encoder* e, const Bytes& data, uint32_t blockSize) {
  Bytes out(quen_encode_bound(data.size(), blockSize));
  size_t size = 0;
  EXPECT_EQ(quen_encode(e, out.data(), out.size(), &size, data.data(), data.size()), QUEN_OK);
  out.resize(size);
  return out;
}

// coded must hold one stream and nothing after it, since used has to reach its end. capacity must
// be at least the decoded size; callers pass the exact size, so the decoder is also held to
// needing no spare room.
Bytes DecodeOnce(quen_decoder* d, const Bytes& coded, size_t capacity) {
  Bytes out(capacity);
  size_t size = 0, used = 0;
  EXPECT_EQ(quen_decode(d, out.data(), out.size(), &size, coded.data(), coded.size(), &used),
            QUEN_OK);
  EXPECT_EQ(used, coded.size());
  out.resize(size);
  return out;
}

// Streams data through the encoder in chunks of inChunk bytes into outputs of outChunk bytes.
Bytes EncodeChunked(quen_encoder* e, const Bytes& data, size_t inChunk, size_t outChunk) {
  Bytes coded, room(outChunk);
  size_t at = 0;
  for (int r = QUEN_OK; r != QUEN_STREAM_END;) {
    size_t n = std::min(inChunk, data.size() - at);
    quen_in_buffer in{data.data() + at, n, 0};
    // The end is declared with the chunk that reaches the last byte, not by an extra empty call.
    // For 10 bytes in chunks of 4, n is 4, 4, 2 and the third carries QUEN_END. Empty data gives n
    // = 0 with QUEN_END on the first pass.
    quen_end end = at + n == data.size() ? QUEN_END : QUEN_CONTINUE;
    do {
      // A fresh out empties room on every turn, while in stays the same, so its pos carries on
      // from where the previous call stopped.
      quen_out_buffer out{room.data(), room.size(), 0};
      r = quen_encode_stream(e, &out, &in, end);
      EXPECT_FALSE(quen_is_error(r)) << quen_error_message(r);
      // Without this return an error after QUEN_END would meet the loop condition below and the
      // call would be repeated. The bytes so far go back to the caller, whose comparison then
      // fails.
      if (quen_is_error(r)) return coded;
      coded.insert(coded.end(), room.begin(), room.begin() + out.pos);
    } while (r == QUEN_NEED_OUTPUT || (end == QUEN_END && r != QUEN_STREAM_END));
    // The next line steps over the whole chunk, so input the encoder left unread would be lost
    // silently.
    EXPECT_EQ(in.pos, in.size);
    at += n;
  }
  return coded;
}

// Streams coded (followed by tail) through the decoder; the end of input is declared with the
// last chunk. Returns the decoded bytes; *after receives the bytes handed back after the stream.
Bytes DecodeChunked(quen_decoder* d, const Bytes& coded, size_t inChunk, size_t outChunk,
                    int* result, Bytes* after = nullptr) {
  Bytes decoded, room(outChunk);
  size_t at = 0;
  for (;;) {
    size_t n = std::min(inChunk, coded.size() - at);
    quen_in_buffer in{coded.data() + at, n, 0};
    quen_end end = at + n == coded.size() ? QUEN_END : QUEN_CONTINUE;
    int r;
    // QUEN_NEED_OUTPUT and QUEN_OK both mean another call with the same input and an emptied room.
    // QUEN_NEED_INPUT moves on to the next chunk; any other result, the end or an error, is final.
    do {
      quen_out_buffer out{room.data(), room.size(), 0};
      r = quen_decode_stream(d, &out, &in, end);
      decoded.insert(decoded.end(), room.begin(), room.begin() + out.pos);
    } while (r == QUEN_NEED_OUTPUT || r == QUEN_OK);
    if (r != QUEN_NEED_INPUT) {
      *result = r;
      if (after != nullptr && r == QUEN_STREAM_END) {
        const void* held = nullptr;
        size_t heldSize = 0;
        // Bytes after the stream can be in two places: some the decoder already took and holds,
        // the others still unread in this chunk and beyond. The held ones were read earlier, so
        // they go first.
        EXPECT_EQ(quen_decoder_unused(d, &held, &heldSize), QUEN_OK);
        const uint8_t* h = static_cast<const uint8_t*>(held);
        after->assign(h, h + heldSize);
        // at is still the start of the current chunk here, so in.pos must be added: with at = 13
        // and in.pos = 5 the unread bytes begin at 18.
        after->insert(after->end(), coded.begin() + at + in.pos, coded.end());
      }
      return decoded;
    }
    EXPECT_EQ(in.pos, in.size);
    at += n;
    // Reached when the decoder still asks for input after the end was declared. Leaving the loop
    // reports QUEN_NEED_INPUT; going on would feed empty chunks for ever.
    if (end == QUEN_END) break;
  }
  *result = QUEN_NEED_INPUT;
  return decoded;
}

// Writes two upper-case digits a byte with a space between bytes, the form the expected vectors
// are typed in: 0x60, 0xD8 becomes "60 D8".
std::string Hex(const Bytes& b) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t x : b) {
    if (!s.empty()) s += ' ';
    s += kDigits[x >> 4];
    s += kDigits[x & 15];
  }
  return s;
}

TEST(ApiStream, CodesTheFixedVectorsOfTheFormat) {
  struct Case {
    std::string data, coded;
  } cases[] = {
      {"", "00 00 00 00"},
      {"x", "10 C1 6E 7F C1 6D 0E 00 00 00"},
      {"banana", "60 D8 92 80 A1 B7 EB BC 25 95 D0 5A 37"},
  };
  // One encoder and one decoder serve all the cases with no reset between them, so a finished
  // one-shot call must leave its context ready for the next.
  quen_encoder* e = Encoder(QUEN_DEFAULT_BLOCK_SIZE);
  quen_decoder* d = Decoder(QUEN_DEFAULT_BLOCK_SIZE);
  for (const Case& c : cases) {
    const Bytes coded = EncodeOnce(e, ToBytes(c.data), QUEN_DEFAULT_BLOCK_SIZE);
    EXPECT_EQ(Hex(coded), c.coded) << c.data;
    EXPECT_EQ(DecodeOnce(d, coded, c.data.size()), ToBytes(c.data));
  }
  quen_encoder_free(e);
  quen_decoder_free(d);
}

TEST(ApiStream, StreamingWithAnyBufferSizesGivesTheOneShotBytes) {
  const uint32_t blockSize = 20000;
  // 73000 bytes in blocks of 20000 make three full blocks and one of 13000, so both block changes
  // and a short last block meet the chunk edges.
  const Bytes data = ToBytes(gen::Text(70000, 5) + gen::Noise(3000, 6));
  quen_encoder* e = Encoder(blockSize);
  quen_decoder* d = Decoder(blockSize);
  const Bytes coded = EncodeOnce(e, data, blockSize);
  ASSERT_EQ(DecodeOnce(d, coded, data.size()), data);
  // One-byte chunks stop the coder at every input and output position, while 65536 bytes of input
  // span several blocks in one call. The contexts are reused for all nine pairs, each starting
  // right after the previous stream's end.
  for (size_t inChunk : {size_t{1}, size_t{13}, size_t{65536}}) {
    for (size_t outChunk : {size_t{1}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE("in " + std::to_string(inChunk) + " out " + std::to_string(outChunk));
      EXPECT_TRUE(EncodeChunked(e, data, inChunk, outChunk) == coded);
      int r = 0;
      EXPECT_TRUE(DecodeChunked(d, coded, inChunk, outChunk, &r) == data);
      EXPECT_EQ(r, QUEN_STREAM_END);
    }
  }
  quen_encoder_free(e);
  quen_decoder_free(d);
}

// Inputs that code badly: noise, every byte value in turn, two values alternating, runs of
// random lengths, at the sizes around each block boundary and for tiny and large blocks.
TEST(ApiStream, TheBoundHoldsForAdversarialInputsAtBlockBoundaries) {
  for (uint32_t blockSize : {1u, 2u, 255u, 4096u, 65536u}) {
    quen_encoder* e = Encoder(blockSize);
    // For a block size of 255 the sizes are 0, 254, 255, 256 and 513. For a block size of 1 the
    // second is 0 again, which does no harm.
    for (size_t size : {size_t{0}, size_t{blockSize} - 1, size_t{blockSize}, size_t{blockSize} + 1,
                        size_t{2} * blockSize + 3}) {
      std::vector<std::string> inputs = {gen::Noise(size, blockSize + size), gen::Runs(size, 3, 3)};
      std::string cycle(size, '\0'), alternate(size, 'a');
      // 167 is odd, so its multiples modulo 256 pass through all 256 byte values before repeating:
      // 0, 167, 78 and so on.
      for (size_t i = 0; i < size; ++i) cycle[i] = static_cast<char>(i * 167);
      for (size_t i = 1; i < size; i += 2) alternate[i] = 'b';
      inputs.push_back(cycle);
      inputs.push_back(alternate);
      for (const std::string& input : inputs) {
        const uint64_t bound = quen_encode_bound(input.size(), blockSize);
        Bytes out(bound);
        size_t coded = 0;
        ASSERT_EQ(quen_encode(e, out.data(), out.size(), &coded, input.data(), input.size()), QUEN_OK)
            << "block " << blockSize << " size " << size;
        EXPECT_LE(coded, bound);
        // One byte short of the coded size is too small, and says so.
        if (coded > 0) {
          // The argument coded - 1 is worked out before the call can write to coded, and coded
          // isn't read afterwards. The next input uses the same encoder without a reset, so this
          // failure must not stick.
          EXPECT_EQ(quen_encode(e, out.data(), coded - 1, &coded, input.data(), input.size()),
                    QUEN_ERROR_DST_TOO_SMALL);
        }
      }
    }
    quen_encoder_free(e);
  }
  // The bound grows with the input and refuses what it cannot state.
  EXPECT_LT(quen_encode_bound(1000, 4096), quen_encode_bound(5000, 4096));
  // A bound of 0 means refusal, not an empty output: even empty input codes to four bytes. Code
  // that sizes a buffer from the bound has to tell the two apart.
  EXPECT_EQ(quen_encode_bound(100, 0), 0u);
  EXPECT_EQ(quen_encode_bound(100, QUEN_MAX_BLOCK_SIZE + 1), 0u);
  EXPECT_EQ(quen_encode_bound(UINT64_MAX, 1), 0u);
}

TEST(ApiStream, TheDecoderTellsMissingInputTruncationAndDamageApart) {
  const uint32_t blockSize = 3000;
  const Bytes data = ToBytes(gen::Text(10000, 9));
  quen_encoder* e = Encoder(blockSize);
  quen_decoder* d = Decoder(blockSize);
  const Bytes coded = EncodeOnce(e, data, blockSize);
  for (size_t cut : {size_t{0}, size_t{3}, coded.size() / 2, coded.size() - 1}) {
    SCOPED_TRACE(cut);
    const Bytes head(coded.begin(), coded.begin() + cut);
    // Room for all the data, so QUEN_NEED_OUTPUT can't hide the result being tested.
    Bytes out(data.size());
    quen_in_buffer in{head.data(), head.size(), 0};
    quen_out_buffer o{out.data(), out.size(), 0};
    EXPECT_EQ(quen_decode_stream(d, &o, &in, QUEN_CONTINUE), QUEN_NEED_INPUT);
    // The decoder takes all the input even where it can't decode it yet. The caller need not
    // present those bytes again, which is why the next call can pass none.
    EXPECT_EQ(in.pos, in.size);
    quen_in_buffer none{nullptr, 0, 0};
    EXPECT_EQ(quen_decode_stream(d, &o, &none, QUEN_END), QUEN_ERROR_TRUNCATED);
    EXPECT_EQ(quen_decode_stream(d, &o, &none, QUEN_END), QUEN_ERROR_TRUNCATED);  // it stays
    // An error in streaming stays until a reset, so the one-shot call below needs this one.
    EXPECT_EQ(quen_decoder_reset(d), QUEN_OK);
    size_t size = 0;
    // No reset follows, and the next cut starts streaming on the same decoder: unlike a streaming
    // error, a failed one-shot call must leave the context usable.
    EXPECT_EQ(quen_decode(d, out.data(), out.size(), &size, head.data(), head.size(), nullptr),
              QUEN_ERROR_TRUNCATED);
  }
  // Blocks longer than the decoder's block size are damage, not truncation.
  quen_decoder* small = Decoder(blockSize / 2);
  Bytes out(data.size());
  size_t size = 0;
  EXPECT_EQ(quen_decode(small, out.data(), out.size(), &size, coded.data(), coded.size(), nullptr),
            QUEN_ERROR_DAMAGED);
  EXPECT_EQ(quen_decode(d, out.data(), data.size() - 1, &size, coded.data(), coded.size(), nullptr),
            QUEN_ERROR_DST_TOO_SMALL);
  quen_decoder_free(small);
  quen_encoder_free(e);
  quen_decoder_free(d);
}

// Streams follow each other with no length: the bytes after one come back, held or unread.
TEST(ApiStream, TheBytesAfterAStreamAreHandedBack) {
  const uint32_t blockSize = 5000;
  quen_encoder* e = Encoder(blockSize);
  quen_decoder* d = Decoder(blockSize);
  const Bytes first = ToBytes(gen::Text(12000, 1)), second = ToBytes(gen::Noise(700, 2));
  Bytes both = EncodeOnce(e, first, blockSize);
  const size_t firstSize = both.size();
  const Bytes secondCoded = EncodeOnce(e, second, blockSize);
  both.insert(both.end(), secondCoded.begin(), secondCoded.end());
  for (size_t chunk : {size_t{1}, size_t{13}, size_t{65536}}) {
    SCOPED_TRACE(chunk);
    int r = 0;
    Bytes after;
    EXPECT_TRUE(DecodeChunked(d, both, chunk, 4096, &r, &after) == first);
    EXPECT_EQ(r, QUEN_STREAM_END);
    EXPECT_TRUE(after == secondCoded);
    // The next pass feeds both from its first byte again, so the decoder must not keep bytes of
    // the second stream.
    quen_decoder_reset(d);
  }
  size_t size = 0, used = 0;
  Bytes out(first.size());
  EXPECT_EQ(quen_decode(d, out.data(), out.size(), &size, both.data(), both.size(), &used), QUEN_OK);
  // The one-shot call accepts trailing bytes and reports where the first stream ended; a caller
  // finds the next stream at that offset.
  EXPECT_EQ(used, firstSize);
  quen_encoder_free(e);
  quen_decoder_free(d);
}

// An allocator that counts what is live and can refuse from its k-th call on.
struct Counting {
  // calls counts granted requests only, and a negative failFrom refuses none. With failFrom = 2
  // the first two succeed and all later ones get null. The field order matters, as the refusal
  // loop below fills the struct by position.
  long live = 0, calls = 0, failFrom = -1;
  static void* Alloc(void* opaque, size_t size) {
    Counting& c = *static_cast<Counting*>(opaque);
    if (c.failFrom >= 0 && c.calls >= c.failFrom) return nullptr;
    ++c.calls;
    ++c.live;
    return std::malloc(size);
  }
  static void Free(void* opaque, void* p) {
    --static_cast<Counting*>(opaque)->live;
    std::free(p);
  }
};

TEST(ApiStream, MemoryComesFromTheAllocatorAndRunningOutIsAnError) {
  const Bytes data = ToBytes(gen::Text(9000, 4));
  Counting count;
  quen_allocator a{Counting::Alloc, Counting::Free, &count};
  quen_encoder* e = quen_encoder_create(&a);
  quen_decoder* d = quen_decoder_create(&a);
  ASSERT_EQ(quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, 4000), QUEN_OK);
  ASSERT_EQ(quen_decoder_set_param(d, QUEN_PARAM_BLOCK_SIZE, 4000), QUEN_OK);
  const Bytes coded = EncodeOnce(e, data, 4000);
  int r = 0;
  EXPECT_TRUE(DecodeChunked(d, coded, 100, 100, &r) == data);
  // The number of allocations in one complete run: both handles, one encoding and one decoding. It
  // sets the range of the loop below, which must do the same work in the same order.
  const long calls = count.calls;
  EXPECT_GT(calls, 4);
  quen_encoder_free(e);
  quen_decoder_free(d);
  EXPECT_EQ(count.live, 0);
  // Every allocation refused in turn: a null handle or QUEN_ERROR_MEMORY, and nothing leaks.
  for (long k = 0; k < calls; ++k) {
    // Assigning in place keeps the address of count, which the allocator a still points to.
    count = Counting{0, 0, k};
    e = quen_encoder_create(&a);
    d = quen_decoder_create(&a);
    if (e != nullptr && d != nullptr) {
      quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, 4000);
      quen_decoder_set_param(d, QUEN_PARAM_BLOCK_SIZE, 4000);
      Bytes out(quen_encode_bound(data.size(), 4000));
      size_t size = 0;
      int re = quen_encode(e, out.data(), out.size(), &size, data.data(), data.size());
      int rd = QUEN_OK;
      // Decodes the stream made in the first run, so the decoder is tested even when the encoder
      // has just run out of memory.
      DecodeChunked(d, coded, 100, 100, &rd);
      EXPECT_TRUE(re == QUEN_OK || re == QUEN_ERROR_MEMORY) << k;
      EXPECT_TRUE(rd == QUEN_STREAM_END || rd == QUEN_ERROR_MEMORY) << k;
      // k is below the count of a full run, so at least one request has been refused by now and
      // one side must report it; two successes would mean a refusal was swallowed.
      EXPECT_TRUE(re == QUEN_ERROR_MEMORY || rd == QUEN_ERROR_MEMORY) << k;
    }
    // Either handle may be null here, when its creation was refused; the free calls are expected
    // to accept that.
    quen_encoder_free(e);
    quen_decoder_free(d);
    EXPECT_EQ(count.live, 0) << k;
  }
}

TEST(ApiStream, TheMemoryLimitRefusesABlockSizeBeforeAllocating) {
  Counting count;
  quen_allocator a{Counting::Alloc, Counting::Free, &count};
  quen_decoder* d = quen_decoder_create(&a);
  const size_t need = quen_decoder_memory(QUEN_MAX_BLOCK_SIZE);
  EXPECT_GT(need, size_t{QUEN_MAX_BLOCK_SIZE} * 5);
  ASSERT_EQ(quen_decoder_set_param(d, QUEN_PARAM_BLOCK_SIZE, QUEN_MAX_BLOCK_SIZE), QUEN_OK);
  // Setting a limit that is one byte too low succeeds. The refusal comes only when a stream is
  // started.
  ASSERT_EQ(quen_decoder_set_param(d, QUEN_PARAM_MEMORY_LIMIT, need - 1), QUEN_OK);
  const long before = count.calls;
  // This is the coded form of empty data, so the limit is applied even to a stream that holds no
  // block.
  const uint8_t coded[4] = {0, 0, 0, 0};
  size_t size = 0;
  uint8_t out[1];
  EXPECT_EQ(quen_decode(d, out, 1, &size, coded, 4, nullptr), QUEN_ERROR_MEMORY_LIMIT);
  EXPECT_EQ(count.calls, before);
  // The same for the encoder; within the limit both work.
  quen_encoder* e = quen_encoder_create(&a);
  ASSERT_EQ(quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, 1000), QUEN_OK);
  ASSERT_EQ(quen_encoder_set_param(e, QUEN_PARAM_MEMORY_LIMIT, quen_encoder_memory(1000) - 1), QUEN_OK);
  uint8_t dst[16];
  EXPECT_EQ(quen_encode(e, dst, sizeof dst, &size, nullptr, 0), QUEN_ERROR_MEMORY_LIMIT);
  ASSERT_EQ(quen_encoder_set_param(e, QUEN_PARAM_MEMORY_LIMIT, quen_encoder_memory(1000)), QUEN_OK);
  EXPECT_EQ(quen_encoder_reset(e), QUEN_OK);
  EXPECT_EQ(quen_encode(e, dst, sizeof dst, &size, nullptr, 0), QUEN_OK);
  // Held input counts too: room for 1000 bytes beside the context is too little for a block.
  ASSERT_EQ(quen_encoder_set_param(e, QUEN_PARAM_MEMORY_LIMIT, 0), QUEN_OK);
  ASSERT_EQ(quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, 20000), QUEN_OK);
  const Bytes noise = EncodeOnce(e, ToBytes(gen::Noise(50000, 3)), 20000);
  // Noise hardly shrinks, so a coded block of 20000 bytes arriving 13 at a time needs far more
  // than 1000 bytes held before it can be decoded; 1 << 20 is ample.
  for (uint64_t room : {uint64_t{1000}, uint64_t{1} << 20}) {
    // The first pass ends in an error that would stay, and parameters can't change during a
    // stream, so the reset comes before both settings.
    ASSERT_EQ(quen_decoder_reset(d), QUEN_OK);
    ASSERT_EQ(quen_decoder_set_param(d, QUEN_PARAM_BLOCK_SIZE, 20000), QUEN_OK);
    ASSERT_EQ(quen_decoder_set_param(d, QUEN_PARAM_MEMORY_LIMIT, quen_decoder_memory(20000) + room),
              QUEN_OK);
    int r = 0;
    DecodeChunked(d, noise, 13, 4096, &r);
    EXPECT_EQ(r, room == 1000 ? QUEN_ERROR_MEMORY_LIMIT : QUEN_STREAM_END) << room;
  }
  quen_encoder_free(e);
  quen_decoder_free(d);
  EXPECT_EQ(count.live, 0);
}

TEST(ApiStream, ParametersAreCheckedStoredAndFixedDuringAStream) {
  quen_encoder* e = quen_encoder_create(nullptr);
  uint64_t v = 0;
  EXPECT_EQ(quen_encoder_get_param(e, QUEN_PARAM_BLOCK_SIZE, &v), QUEN_OK);
  EXPECT_EQ(v, QUEN_DEFAULT_BLOCK_SIZE);
  struct Case {
    int param;
    uint64_t value;
    int result;
  } cases[] = {
      {QUEN_PARAM_BLOCK_SIZE, 0, QUEN_ERROR_PARAMETER},
      {QUEN_PARAM_BLOCK_SIZE, QUEN_MAX_BLOCK_SIZE + 1ull, QUEN_ERROR_PARAMETER},
      {QUEN_PARAM_BLOCK_SIZE, 1, QUEN_OK},
      {QUEN_PARAM_THREADS, QUEN_MAX_THREADS + 1ull, QUEN_ERROR_PARAMETER},
      {QUEN_PARAM_THREADS, 8, QUEN_OK},
      {QUEN_PARAM_MEMORY_LIMIT, 1ull << 40, QUEN_OK},
      {99, 1, QUEN_ERROR_PARAMETER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quen_encoder_set_param(e, c.param, c.value), c.result) << c.param << " " << c.value;
    if (c.result == QUEN_OK) {
      EXPECT_EQ(quen_encoder_get_param(e, c.param, &v), QUEN_OK);
      EXPECT_EQ(v, c.value);
    }
  }
  EXPECT_EQ(quen_encoder_get_param(e, 99, &v), QUEN_ERROR_PARAMETER);
  EXPECT_EQ(quen_encoder_get_param(e, QUEN_PARAM_THREADS, nullptr), QUEN_ERROR_PARAMETER);
  // A stream in progress keeps its parameters until a reset.
  uint8_t buffer[8] = {1, 2, 3};
  quen_in_buffer in{buffer, 3, 0};
  quen_out_buffer out{buffer, 0, 0};
  // The table above left a block size of 1, at which three bytes would fill blocks. At 100 they
  // fit in an unfinished block, so the call below returns QUEN_OK although out has no room.
  EXPECT_EQ(quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, 100), QUEN_OK);
  EXPECT_EQ(quen_encode_stream(e, &out, &in, QUEN_CONTINUE), QUEN_OK);
  EXPECT_EQ(quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, 200), QUEN_ERROR_STAGE);
  EXPECT_EQ(quen_encoder_reset(e), QUEN_OK);
  EXPECT_EQ(quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, 200), QUEN_OK);
  // Null and inconsistent arguments.
  quen_in_buffer bad{buffer, 2, 3};
  EXPECT_EQ(quen_encode_stream(e, &out, &bad, QUEN_END), QUEN_ERROR_PARAMETER);
  EXPECT_EQ(quen_encode_stream(e, nullptr, &in, QUEN_END), QUEN_ERROR_PARAMETER);
  EXPECT_EQ(quen_encode_stream(nullptr, &out, &in, QUEN_END), QUEN_ERROR_PARAMETER);
  EXPECT_EQ(quen_decode_stream(nullptr, &out, &in, QUEN_END), QUEN_ERROR_PARAMETER);
  // in.pos serves only as a place for the size; the fault under test is a null output with a
  // capacity of 5.
  EXPECT_EQ(quen_encode(e, nullptr, 5, &in.pos, buffer, 1), QUEN_ERROR_PARAMETER);
  EXPECT_EQ(quen_decoder_set_param(nullptr, QUEN_PARAM_THREADS, 1), QUEN_ERROR_PARAMETER);
  EXPECT_EQ(quen_encoder_memory(0), 0u);
  EXPECT_EQ(quen_decoder_memory(QUEN_MAX_BLOCK_SIZE + 1), 0u);
  quen_encoder_free(e);
}

// A stream decoded with a smaller block size than it was coded with reads as damage: the message
// says that the block size may be the cause. A larger block size decodes it whole.
TEST(ApiStream, AStreamCodedWithLargerBlocksIsDamageWithAHint) {
  Bytes data(5000);
  // 7 and 251 share no factor, so the pattern repeats only every 251 bytes. The 5000 bytes make
  // blocks of 2048, 2048 and 904, the first already too long for a decoder set to 1024.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 % 251);
  quen_encoder* e = Encoder(2048);
  const Bytes coded = EncodeOnce(e, data, 2048);
  quen_encoder_free(e);
  quen_decoder* small = Decoder(1024);
  Bytes out(data.size());
  size_t size = 0, used = 0;
  const int r = quen_decode(small, out.data(), out.size(), &size, coded.data(), coded.size(), &used);
  EXPECT_EQ(r, QUEN_ERROR_DAMAGED);
  // Ties the wording of the message to this test: any new text must still contain "block size".
  EXPECT_NE(std::string(quen_error_message(r)).find("block size"), std::string::npos)
      << quen_error_message(r);
  quen_decoder_free(small);
  quen_decoder* large = Decoder(4096);
  EXPECT_EQ(DecodeOnce(large, coded, data.size()), data);
  quen_decoder_free(large);
}

TEST(ApiStream, VersionAndMessages) {
  EXPECT_EQ(quen_version_number(), unsigned{QUEN_VERSION_NUMBER});
  EXPECT_STREQ(quen_version_string(), QUEN_VERSION_STRING);
  std::vector<std::string> seen;
  // Relies on the codes being consecutive from QUEN_ERROR_STOPPED to QUEN_NEED_OUTPUT. A gap would
  // yield "unknown error", and two codes may not share a text.
  for (int code = QUEN_ERROR_STOPPED; code <= QUEN_NEED_OUTPUT; ++code) {
    std::string m = quen_error_message(code);
    EXPECT_NE(m, "unknown error") << code;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), m), 0) << m;
    seen.push_back(m);
    EXPECT_EQ(quen_is_error(code), code < 0 ? 1 : 0);
  }
  // QUEN_ERROR_STOPPED must stay the lowest code with a message; an error added below it makes
  // this check fail.
  EXPECT_STREQ(quen_error_message(QUEN_ERROR_STOPPED - 1), "unknown error");
}

}  // namespace
