// The range coder's normalisation, byte for byte in both directions, and its behaviour at the
// end of the archive.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "coder/rangecoder.h"
#include "common/status.h"
#include "support/streams.h"

namespace {

// States right after the interval update: RcCode(0, 1) leaves low and range as they are, so
// the call performs just the normalisation of the given state.
struct Normalisation {
  uint32_t low, range;
  Bytes bytes;
  uint32_t lowAfter, rangeAfter;
};

const Normalisation kNormalisations[] = {
    {0x12345678, 0x10000, {0x12}, 0x34567800, 0x1000000},         // top bytes equal
    {0x00FFF000, 0x3000, {0x01, 0x00}, 0x0, 0x20000000},          // cut, upper part larger
    {0x00FFE000, 0x4000, {0x01, 0x00}, 0x0, 0x20000000},          // 0x4000 is cut; tie: upper
    {0x00FFD000, 0x3000, {0x00, 0xFF}, 0xD0000000, 0x2FFF0000},   // lower part: high = B - 1
    {0x00FFE000, 0x4001, {}, 0x00FFE000, 0x4001},                 // 0x4001 is not cut
    {0x00F0FFF0, 0x20, {0x00, 0xF1, 0x00}, 0x0, 0x10000000},      // shift first, then a cut
    {0x00F0FFE0, 0x40, {0x00}, 0xF0FFE000, 0x4000},               // 0x4000 after a shift stays
};

TEST(RangeCoder, NormalisationsWriteAndReadTheSameBytes) {
  for (const Normalisation& t : kNormalisations) {
    SCOPED_TRACE(testing::Message() << std::hex << t.low << " " << t.range);
    FILE* out = std::tmpfile();
    RcAttach(1, out);
    rc.low = t.low;
    rc.range = t.range;
    RcCode(0, 1);
    EXPECT_EQ(ReadAll(out), t.bytes);
    EXPECT_EQ(rc.low, t.lowAfter);
    EXPECT_EQ(rc.range, t.rangeAfter);
    std::fclose(out);

    // Unpacking moves through the same states and reads exactly as many bytes; the bytes land
    // in code, the oldest on top.
    Bytes stream = t.bytes;
    stream.push_back(0xAB);  // one byte more, which must stay unread
    FILE* in = StreamOf(stream);
    RcAttach(2, in);
    ClearStatus();
    rc.low = t.low;
    rc.range = t.range;
    rc.code = 0x11223344;
    RcCode(0, 1);
    EXPECT_EQ(rc.low, t.lowAfter);
    EXPECT_EQ(rc.range, t.rangeAfter);
    EXPECT_EQ(std::ftell(in), static_cast<long>(t.bytes.size()));
    uint32_t expectCode = 0x11223344;
    for (uint8_t b : t.bytes) expectCode = (expectCode << 8) | b;
    EXPECT_EQ(rc.code, expectCode);
    EXPECT_FALSE(rc.pastEnd);
    std::fclose(in);
  }
}

TEST(RangeCoder, ResetThenFlushWritesFourZerosAndPrimeReadsThemBack) {
  FILE* out = std::tmpfile();
  RcAttach(1, out);
  RcReset();
  EXPECT_EQ(rc.low, 0u);
  EXPECT_EQ(rc.range, 0xFFFFFFFFu);
  RcFlush();
  EXPECT_EQ(ReadAll(out), (Bytes{0, 0, 0, 0}));
  std::fclose(out);

  FILE* in = StreamOf({0xDE, 0xAD, 0xBE, 0xEF, 0x01});
  RcAttach(2, in);
  RcReset();
  EXPECT_FALSE(rc.primed);
  RcPrime();
  EXPECT_TRUE(rc.primed);
  EXPECT_EQ(rc.code, 0xDEADBEEFu);
  EXPECT_EQ(std::ftell(in), 4);
  std::fclose(in);
}

TEST(RangeCoder, FlushWritesLowTopByteFirst) {
  FILE* out = std::tmpfile();
  RcAttach(1, out);
  rc.low = 0x89ABCDEF;
  RcFlush();
  EXPECT_EQ(ReadAll(out), (Bytes{0x89, 0xAB, 0xCD, 0xEF}));
  std::fclose(out);
}

TEST(RangeCoder, EndOfArchiveShiftsInZerosRaisesTruncatedAndStopsReading) {
  FILE* in = StreamOf({0x7A, 0x7B});
  RcAttach(2, in);
  ClearStatus();
  RcReset();
  RcPrime();
  EXPECT_EQ(rc.code, 0x7A7B0000u);
  EXPECT_TRUE(rc.pastEnd);
  EXPECT_EQ(decodeStatus, kStatusTruncated);
  // Even if the stream grows later, a coder past the end does not read on.
  std::fseek(in, 0, SEEK_END);
  std::fputc(0x55, in);
  std::fseek(in, 2, SEEK_SET);
  RcGetByte();
  EXPECT_EQ(rc.code, 0x7B000000u);
  EXPECT_EQ(std::ftell(in), 2);
  RcAttach(2, in);  // a new attachment starts afresh
  EXPECT_FALSE(rc.pastEnd);
  ClearStatus();
  std::fclose(in);
}

}  // namespace
