// SPDX-License-Identifier: MIT
// The range coder's normalisation, byte for byte in both directions, and its behaviour at the
// end of its buffers: a full output buffer drained, the declared end of the input told apart
// from input that is not there yet; and recorded coder calls replayed to the same bytes.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "coder/rangecoder.h"
#include "coder/record.h"
#include "common/status.h"
#include "support/streams.h"

namespace {

uint8_t smallBuffer[3];  // small, so that the drain runs inside the tests' byte sequences

void AppendTo(void* sink, const uint8_t* bytes, size_t count) {
  static_cast<Bytes*>(sink)->insert(static_cast<Bytes*>(sink)->end(), bytes, bytes + count);
}

// Attaches rc for packing into sink.
void AttachSink(Bytes& sink) { RcAttachOutput(rc, smallBuffer, sizeof smallBuffer, AppendTo, &sink); }

// Attaches rc for unpacking the bytes, the end of the input declared after them.
void AttachBytes(const Bytes& bytes, bool ends = true) {
  RcAttachInput(rc, bytes.data(), bytes.size(), ends, nullptr, nullptr);
}

// Bytes the coder has read of the buffer it was attached to.
long Consumed(const Bytes& bytes) { return static_cast<long>(rc.in - bytes.data()); }

// States right after the interval update: RcCode(rc, 0, 1) leaves low and range as they are, so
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
    Bytes out;
    AttachSink(out);
    rc.low = t.low;
    rc.range = t.range;
    RcCode(rc, 0, 1);
    RcDrain(rc);
    EXPECT_EQ(out, t.bytes);
    EXPECT_EQ(rc.low, t.lowAfter);
    EXPECT_EQ(rc.range, t.rangeAfter);

    // Unpacking moves through the same states and reads exactly as many bytes; the bytes land
    // in code, the oldest on top.
    Bytes stream = t.bytes;
    stream.push_back(0xAB);  // one byte more, which must stay unread
    AttachBytes(stream);
    rc.low = t.low;
    rc.range = t.range;
    rc.code = 0x11223344;
    RcCode(rc, 0, 1);
    EXPECT_EQ(rc.low, t.lowAfter);
    EXPECT_EQ(rc.range, t.rangeAfter);
    EXPECT_EQ(Consumed(stream), static_cast<long>(t.bytes.size()));
    uint32_t expectCode = 0x11223344;
    for (uint8_t b : t.bytes) expectCode = (expectCode << 8) | b;
    EXPECT_EQ(rc.code, expectCode);
    EXPECT_FALSE(rc.pastEnd);
  }
}

TEST(RangeCoder, ResetThenFlushWritesFourZerosAndPrimeReadsThemBack) {
  Bytes out;
  AttachSink(out);
  RcReset(rc);
  EXPECT_EQ(rc.low, 0u);
  EXPECT_EQ(rc.range, 0xFFFFFFFFu);
  RcFlush(rc);
  RcDrain(rc);
  EXPECT_EQ(out, (Bytes{0, 0, 0, 0}));

  const Bytes in = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
  AttachBytes(in);
  RcReset(rc);
  EXPECT_FALSE(rc.primed);
  RcPrime(rc);
  EXPECT_TRUE(rc.primed);
  EXPECT_EQ(rc.code, 0xDEADBEEFu);
  EXPECT_EQ(Consumed(in), 4);
}

TEST(RangeCoder, FlushWritesLowTopByteFirst) {
  Bytes out;
  AttachSink(out);
  rc.low = 0x89ABCDEF;
  RcFlush(rc);
  EXPECT_EQ(out, (Bytes{0x89, 0xAB, 0xCD}));  // a full buffer is drained before the next byte
  RcDrain(rc);
  EXPECT_EQ(out, (Bytes{0x89, 0xAB, 0xCD, 0xEF}));
  RcDrain(rc);  // nothing more
  EXPECT_EQ(out.size(), 4u);
}

// Past the bytes at hand zeros come in; that is truncation only when the end was declared,
// else the coder marks that it needs more input and raises no damage.
TEST(RangeCoder, TheEndOfTheBytesAtHandIsTruncationOnlyWhenDeclared) {
  const Bytes in = {0x7A, 0x7B};
  for (bool ends : {true, false}) {
    SCOPED_TRACE(ends);
    AttachBytes(in, ends);
    RcReset(rc);
    RcPrime(rc);
    EXPECT_EQ(rc.code, 0x7A7B0000u);
    EXPECT_EQ(rc.pastEnd, ends);
    EXPECT_EQ(rc.needInput, !ends);
    EXPECT_EQ(rc.status, ends ? kStatusTruncated : kStatusOk);
  }
  AttachBytes(in);  // a new attachment starts afresh
  EXPECT_FALSE(rc.pastEnd);
  EXPECT_FALSE(rc.needInput);
  EXPECT_EQ(rc.status, kStatusOk);
}

// The refill is asked once; past the end it declares, the coder asks for nothing more.
TEST(RangeCoder, ACoderPastTheDeclaredEndStopsAsking) {
  const Bytes in = {0x7A, 0x7B};
  int refills = 0;
  RcAttachInput(rc, in.data(), in.size(), false, [](void* count, RangeCoder& coder) {
    ++*static_cast<int*>(count);
    coder.inputEnds = true;  // the end is declared when the caller finds no more
    return false;
  }, &refills);
  RcReset(rc);
  RcPrime(rc);
  EXPECT_TRUE(rc.pastEnd);
  EXPECT_EQ(rc.status, kStatusTruncated);
  EXPECT_EQ(refills, 1);
  RcGetByte(rc);
  EXPECT_EQ(rc.code, 0x7B000000u);
  EXPECT_EQ(refills, 1);
}

TEST(RangeCoder, RefillHandsOverTheNextBytes) {
  const Bytes first = {0x01, 0x02}, second = {0x03, 0x04, 0x05};
  RcAttachInput(rc, first.data(), first.size(), false, [](void* next, RangeCoder& coder) {
    const Bytes*& more = *static_cast<const Bytes**>(next);
    if (more == nullptr) return false;
    coder.in = more->data();
    coder.inEnd = more->data() + more->size();
    more = nullptr;
    return true;
  }, nullptr);
  const Bytes* pending = &second;
  rc.refillOpaque = &pending;
  RcReset(rc);
  RcPrime(rc);
  EXPECT_EQ(rc.code, 0x01020304u);
  EXPECT_EQ(Consumed(second), 2);
  EXPECT_FALSE(rc.needInput);
}

}  // namespace

// A recorder's entries replayed through the coder give the bytes and the interval of the calls
// they record: decisions of every probability, and steps on ranges divided by totals from 1 up
// to 0x3FFF (across the totals the replay divides by a multiplication and those it divides
// outright), with the small buffer drained inside the sequence.
TEST(Replay, RecordedCallsCodeLikeTheCallsThemselves) {
  std::mt19937 rng(14);
  const uint32_t edgeTotals[] = {1, 2, 3, 4095, 4096, 8191, 8192, 0x3FFF};
  std::vector<uint16_t> records(3 * 200000 + kRecordsPerNumber);
  RcRecorder rec{records.data(), records.data() + records.size(), false};
  Bytes direct;
  AttachSink(direct);
  RcReset(rc);
  RcState s = RcLoad(rc);
  for (int i = 0; i < 200000; ++i) {
    if (rng() % 3 != 0) {
      const uint32_t p = rng() % 8 == 0 ? (rng() % 2 == 0 ? 1 : 4095) : 1 + rng() % 4095;
      const bool upper = rng() % 2 != 0;
      RcDecide<false>(s, p, upper);
      RcDecide<false>(rec, p, upper);
    } else {
      const uint32_t total = rng() % 4 == 0 ? edgeTotals[rng() % 8] : 1 + rng() % 0x3FFF;
      const uint32_t cum = rng() % total;
      const uint32_t freq = 1 + rng() % (total - cum);
      RcDivide(s, total);
      RcStep<false>(s, cum, freq);
      RcDivide(rec, total);
      RcStep<false>(rec, cum, freq);
    }
  }
  RcStore(s);
  const uint32_t low = rc.low, range = rc.range;
  RcFlush(rc);
  RcDrain(rc);
  Bytes replayed;
  AttachSink(replayed);
  RcReset(rc);
  RcReplay(rc, records.data(), static_cast<size_t>(rec.out - records.data()));
  EXPECT_EQ(rc.low, low);
  EXPECT_EQ(rc.range, range);
  RcFlush(rc);
  RcDrain(rc);
  EXPECT_TRUE(replayed == direct) << replayed.size() << " bytes replayed, " << direct.size()
                                  << " coded";
}
