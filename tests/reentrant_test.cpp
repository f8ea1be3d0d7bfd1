// SPDX-License-Identifier: MIT
// The contexts are independent: two streams coded interleaved block by block in one thread, and
// two at once in two threads, give the same bytes as each alone; a block decoded from input that
// ends too early says so and decodes again once the rest is there; every broken invariant comes
// back as a value naming its check, and the program reports it as it always has.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli/console.h"
#include "coder/distance.h"
#include "coder/models.h"
#include "coder/models_inline.h"
#include "lib/context.h"
#include "support/streams.h"
#include "transform/morvel3.h"

namespace {

// Text-like bytes: words of a small vocabulary, with a repeated stretch that needs the deep sort.
Bytes Wordy(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"the ", "block ", "sort ", "of ", "a ", "file ", "and ",
                                       "range ", "coder\n", "distance ", "model "};
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < size) {
    const char* w = kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    out.insert(out.end(), w, w + std::strlen(w));
    if (rng() % 500 == 0 && out.size() > 2000) {  // a long copy of an earlier stretch
      size_t from = rng() % (out.size() - 2000);
      out.insert(out.end(), out.begin() + from, out.begin() + from + 1500);
    }
  }
  out.resize(size);
  return out;
}

Bytes Noise(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  std::generate(out.begin(), out.end(), [&rng] { return static_cast<uint8_t>(rng()); });
  return out;
}

void Append(void* sink, const uint8_t* bytes, size_t count) {
  static_cast<Bytes*>(sink)->insert(static_cast<Bytes*>(sink)->end(), bytes, bytes + count);
}

// One stored file's stream being packed a block at a time (not to be moved: the coder drains into
// coded).
struct Packing {
  EncoderContext* context;
  const Bytes* data;
  size_t at = 0;
  bool done = false;
  Bytes coded;

  Packing(EncoderContext* c, const Bytes& d) : context(c), data(&d) {
    SetEncoderOutput(*context, Append, &coded);
    BeginEncodeStream(*context);
  }
  // Codes the next block (the empty one after the last); false once the stream is complete.
  bool Step() {
    if (done) return false;
    const size_t n = std::min(data->size() - at, static_cast<size_t>(context->block.buffers.capacity));
    std::memcpy(EncoderText(*context), data->data() + at, n);
    EXPECT_EQ(EncodeBlock(*context, static_cast<int32_t>(n)), kBlockOk);
    at += n;
    done = n == 0;
    return true;
  }
};

// One stored file's stream being unpacked a block at a time.
struct Unpacking {
  DecoderContext* context;
  Bytes decoded;
  bool done = false;

  Unpacking(DecoderContext* c, const Bytes& coded) : context(c) {
    SetDecoderInput(*context, coded.data(), coded.size(), true, nullptr, nullptr);
    BeginDecodeStream(*context);
  }
  bool Step() {
    if (done) return false;
    const int32_t n = DecodeBlock(*context, true);
    EXPECT_GE(n, 0) << StatusMessage(context->rc.status);
    if (n > 0) decoded.insert(decoded.end(), context->output, context->output + n);
    done = n <= 0;
    return true;
  }
};

Bytes PackAlone(EncoderContext* c, const Bytes& data) {
  Packing p(c, data);
  while (p.Step()) {}
  return p.coded;
}

Bytes UnpackAlone(DecoderContext* c, const Bytes& coded) {
  Unpacking u(c, coded);
  while (u.Step()) {}
  return u.decoded;
}

struct StreamCase {
  Bytes data;
  int32_t blockSize;
};

std::vector<StreamCase> Streams() {
  return {{Wordy(300000, 1), 1 << 16}, {Noise(150000, 2), 40000}, {Wordy(200000, 3), 300000}};
}

TEST(Reentrant, StreamsInterleavedBlockByBlockGiveTheBytesOfEachAlone) {
  std::vector<StreamCase> cases = Streams();
  std::vector<EncoderContext*> encoders;
  std::vector<DecoderContext*> decoders;
  std::vector<Bytes> alone;
  for (const StreamCase& c : cases) {
    encoders.push_back(CreateEncoder(c.blockSize));
    decoders.push_back(CreateDecoder(c.blockSize));
    ASSERT_NE(encoders.back(), nullptr);
    ASSERT_NE(decoders.back(), nullptr);
    alone.push_back(PackAlone(encoders.back(), c.data));
    EXPECT_EQ(UnpackAlone(decoders.back(), alone.back()), c.data);
  }
  // The same contexts again, now one block of each stream in turn.
  std::vector<Packing> packs;
  packs.reserve(cases.size());  // each Packing's output is drained into its own address
  for (size_t i = 0; i < cases.size(); ++i) packs.emplace_back(encoders[i], cases[i].data);
  for (bool any = true; any;) {
    any = false;
    for (Packing& p : packs) any = p.Step() || any;
  }
  std::vector<Unpacking> unpacks;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(packs[i].coded == alone[i]) << "stream " << i;
    unpacks.emplace_back(decoders[i], alone[i]);
  }
  for (bool any = true; any;) {
    any = false;
    for (Unpacking& u : unpacks) any = u.Step() || any;
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(unpacks[i].decoded == cases[i].data) << "stream " << i;
    DestroyEncoder(encoders[i]);
    DestroyDecoder(decoders[i]);
  }
}

TEST(Reentrant, StreamsInThreadsAtOnceGiveTheBytesOfEachAlone) {
  std::vector<StreamCase> cases = Streams();
  std::vector<Bytes> alone;
  for (const StreamCase& c : cases) {
    EncoderContext* e = CreateEncoder(c.blockSize);
    ASSERT_NE(e, nullptr);
    alone.push_back(PackAlone(e, c.data));
    DestroyEncoder(e);
  }
  std::vector<Bytes> packed(cases.size()), unpacked(cases.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < cases.size(); ++i) {
    threads.emplace_back([&, i] {
      EncoderContext* e = CreateEncoder(cases[i].blockSize);
      DecoderContext* d = CreateDecoder(cases[i].blockSize);
      if (e != nullptr && d != nullptr) {
        packed[i] = PackAlone(e, cases[i].data);
        unpacked[i] = UnpackAlone(d, packed[i]);
      }
      DestroyEncoder(e);
      DestroyDecoder(d);
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(packed[i] == alone[i]) << "stream " << i;
    EXPECT_TRUE(unpacked[i] == cases[i].data) << "stream " << i;
  }
}

// A block decoded from too little input, its end not declared: "needs more input", not damage;
// from a copy of the coder taken at the block's start, with the rest of the input, the same
// block decodes whole. With the end declared, the same shortage is truncation.
TEST(Reentrant, ShortInputNeedsMoreAndTheBlockDecodesAgainFromItsStart) {
  const Bytes data = Wordy(50000, 7);
  EncoderContext* e = CreateEncoder(20000);
  DecoderContext* d = CreateDecoder(20000);
  ASSERT_NE(e, nullptr);
  ASSERT_NE(d, nullptr);
  const Bytes coded = PackAlone(e, data);
  for (size_t given : {size_t{0}, size_t{3}, size_t{100}, coded.size() / 2, coded.size() - 1}) {
    SCOPED_TRACE(given);
    SetDecoderInput(*d, coded.data(), given, false, nullptr, nullptr);
    BeginDecodeStream(*d);
    Bytes decoded;
    for (;;) {
      const RangeCoder atStart = d->rc;
      int32_t n = DecodeBlock(*d, true);
      if (n == kBlockNeedInput) {
        d->rc = atStart;
        d->rc.inEnd = coded.data() + coded.size();
        d->rc.inputEnds = true;
        n = DecodeBlock(*d, true);
      }
      ASSERT_GE(n, 0) << StatusMessage(d->rc.status);
      if (n == 0) break;
      decoded.insert(decoded.end(), d->output, d->output + n);
    }
    EXPECT_TRUE(decoded == data);
    EXPECT_EQ(d->rc.in, coded.data() + coded.size());
    // The same shortage with the end declared.
    SetDecoderInput(*d, coded.data(), given, true, nullptr, nullptr);
    BeginDecodeStream(*d);
    int32_t n = 1;
    while (n > 0 && !d->rc.pastEnd) n = DecodeBlock(*d, true);
    EXPECT_TRUE(d->rc.pastEnd);
    EXPECT_EQ(d->rc.status != kStatusOk ? d->rc.status : kStatusTruncated, kStatusTruncated);
  }
  DestroyEncoder(e);
  DestroyDecoder(d);
}

// Every invariant check, its condition planted: the routine returns and names the check.
TEST(InternalChecks, EachPlantedConditionIsReportedByItsCheck) {
  Bytes sink;
  uint8_t buffer[64];
  auto startBlock = [&] {
    RcAttachOutput(rc, buffer, sizeof buffer, Append, &sink);
    RcReset(rc);
    ResetModels(models);
    models.failure = nullptr;
  };
  std::vector<int32_t> positions(64);
  Bytes symbols(64);
  models.symbolBuffer = symbols.data();
  struct Plant {
    const char* condition;
    void (*run)(std::vector<int32_t>& positions);
  };
  const Plant plants[] = {
      {"n >= 0 && n < (1 << kMaxBits)",
       [](std::vector<int32_t>&) { EncodeNumber(rc, models, 1 << 30, 5, 0); }},
      {"avg <= kMaxBitAvg",
       [](std::vector<int32_t>&) {
         models.symbols[4].bitAvg = 27;
         EncodeNumber(rc, models, 1 << 29, 4, 0);
       }},
#if defined(__SSE2__) && !defined(QUEN_PORTABLE)
      {"hits != 0",
#else
      {"at < 16",
#endif
       [](std::vector<int32_t>& p) {
         DcStartBlock(rc, models, p.data(), 3);
         DcEncodeSymbol(models, 'a');
         DcEncodeSymbol(models, 'b');
         models.band[uint8_t{'a'}] = 3;  // 'a' is not in band 3
         DcEncodeSymbol(models, 'a');
       }},
      {"number_code::StandardRates(m.coder)",
       [](std::vector<int32_t>& p) {
         DcStartBlock(rc, models, p.data(), 2);
         DcEncodeSymbol(models, 'a');
         DcEncodeSymbol(models, 'b');
         models.coder.rates[0] = 5;
         DcFinishBlock(rc, models);
       }},
  };
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.condition);
    startBlock();
    plant.run(positions);
    ASSERT_NE(models.failure, nullptr);
    EXPECT_STREQ(models.failure->condition, plant.condition);
  }
  ResetModels(models);
  models.failure = nullptr;
}

TEST(InternalChecks, DecodingWithOtherRatesIsReportedByTheDecoder) {
  // A sound block, decoded with models whose rates are not the format's.
  Bytes coded;
  {
    std::vector<int32_t> positions(8);
    Bytes symbols(8);
    uint8_t buffer[64];
    models.symbolBuffer = symbols.data();
    RcAttachOutput(rc, buffer, sizeof buffer, Append, &coded);
    RcReset(rc);
    ResetModels(models);
    DcStartBlock(rc, models, positions.data(), 3);
    for (uint8_t x : {'n', 'b', 'a'}) DcEncodeSymbol(models, x);
    DcFinishBlock(rc, models);
    RcFlush(rc);
    RcDrain(rc);
  }
  RcAttachInput(rc, coded.data(), coded.size(), true, nullptr, nullptr);
  RcReset(rc);
  ResetModels(models);
  models.failure = nullptr;
  models.coder.rates[2] = 11;
  RcPrime(rc);
  Bytes text(64);
  EXPECT_EQ(DcDecodeBlock(rc, models, text.data(), 64), -1);
  ASSERT_NE(models.failure, nullptr);
  EXPECT_STREQ(models.failure->function, "DecodeRuns");
  ResetModels(models);
  models.failure = nullptr;
}

TEST(InternalChecks, TheFinalPassChecksTheGroupStarts) {
  EncoderContext* e = CreateEncoder(64);
  ASSERT_NE(e, nullptr);
  BlockSorter& sorter = *e->block.sorter;
  const char kText[] = "abracadabra, a banana bandana";
  const int32_t n = static_cast<int32_t>(sizeof kText - 1);
  uint8_t* text = EncoderText(*e);
  std::memcpy(text, kText, n);
  sorter.textStart = text;
  sorter.blockLength = n;
  sorter.SortPeakPositions(text, n);
  sorter.InduceRightToLeft(text, n);
  sorter.r['b' << 8] = sorter.r['a' << 8] - 1;  // the group of 'b' would start before 'a' ends
  Bytes out;
  auto emit = [&out](uint8_t s) { out.push_back(s); };
  sorter.EmitRows(text, n, emit);
  ASSERT_NE(sorter.failure, nullptr);
  EXPECT_STREQ(sorter.failure->condition, "i == r[cl<<8]");
  EXPECT_LT(out.size(), static_cast<size_t>(n));  // the pass ended early
  // EncodeBlock hands a check of the sorter back as its result.
  std::memcpy(text, kText, n);
  Bytes coded;
  SetEncoderOutput(*e, Append, &coded);
  BeginEncodeStream(*e);
  EXPECT_EQ(EncodeBlock(*e, n), kBlockInternalError);
  EXPECT_EQ(e->failure, sorter.failure);
  DestroyEncoder(e);
}

// Run in a child whose standard output and error go to a pipe (gtest's death tests would keep
// the child's output in a file under /tmp).
TEST(InternalChecks, TheProgramPrintsTheCheckAndAborts) {
  static constexpr quen_error_detail kCheck{0, "i < n", "Fn", "file.cpp", 12};
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);  // the report goes to standard output
    dup2(fds[1], STDERR_FILENO);
    FailInternalCheck(kCheck);
    _exit(0);
  }
  close(fds[1]);
  std::string output;
  char buffer[256];
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "wait status " << status;
  EXPECT_EQ(output, "\nAssertion failed: i < n, function Fn, file file.cpp, line 12\n");
}

}  // namespace
