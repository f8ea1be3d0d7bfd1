// SPDX-License-Identifier: MIT
// Packing on worker threads gives byte for byte the stream of packing on one thread, for every
// shape of input, block size and thread count, including blocks whose records outgrow their
// buffer (modelled on the caller's thread); a run stopped by a broken invariant with workers
// busy ends without hanging and leaves the pipeline ready for the next stream. Several files
// coded side by side hand out their bytes, marks and turns exactly as on one thread, within the
// bound on the coded bytes held for later files, and a stop among them leaves nothing busy. The
// thread count and memory budget parse their sources strictly. Unpacking with walkers (one or
// many, sharing the walk of a large block) gives the output, marks and damage of one thread, the
// first damage in stream order, and a mark only once every block in front of it is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli/threads.h"
#include "lib/context.h"
#include "lib/parallel.h"
#include "lib/pipeline_hooks.h"
#include "support/generate.h"
#include "support/sanitizers.h"
#include "support/streams.h"

namespace {

void Append(void* sink, const uint8_t* bytes, size_t count) {
  static_cast<Bytes*>(sink)->insert(static_cast<Bytes*>(sink)->end(), bytes, bytes + count);
}

// The stream of one stored file packed block by block on one thread.
Bytes PackSerially(const std::string& data, int32_t blockSize) {
  EncoderContext* c = CreateEncoder(blockSize);
  Bytes out;
  SetEncoderOutput(*c, Append, &out);
  BeginEncodeStream(*c);
  for (size_t at = 0; at < data.size(); at += static_cast<size_t>(blockSize)) {
    size_t n = std::min(data.size() - at, static_cast<size_t>(blockSize));
    std::memcpy(EncoderText(*c), data.data() + at, n);
    EXPECT_EQ(EncodeBlock(*c, static_cast<int32_t>(n)), kBlockOk);
  }
  EXPECT_EQ(EncodeBlock(*c, 0), kBlockOk);
  DestroyEncoder(c);
  return out;
}

// The pipeline's reader over a string; failAt: the block whose length comes back too large.
struct Reader {
  const std::string* data;
  size_t at = 0;
  int64_t block = 0;
  int64_t failAt = -1;
};

int32_t ReadFrom(void* opaque, uint8_t* into, int32_t max, bool*) {
  Reader& r = *static_cast<Reader*>(opaque);
  size_t n = std::min(r.data->size() - r.at, static_cast<size_t>(max));
  std::memcpy(into, r.data->data() + r.at, n);
  r.at += n;
  return r.block++ == r.failAt ? max + 1 : static_cast<int32_t>(n);
}

// The marks as the console prints them, to compare their order.
void Mark(void* opaque, int64_t block, ProgressPhase phase) {
  static_cast<std::string*>(opaque)->append(std::to_string(block) + "DWH"[phase]);
}

Bytes PackOnWorkers(PackPipeline& p, EncoderContext& c, const std::string& data,
                    std::string* marks) {
  Bytes out;
  SetEncoderOutput(c, Append, &out);
  c.progress = Progress{Mark, marks};
  BeginEncodeStream(c);
  Reader reader{&data};
  EXPECT_EQ(PackStream(p, c, ReadFrom, &reader), kBlockOk);
  return out;
}

std::string SerialMarks(size_t size, int32_t blockSize) {
  std::string marks;
  int64_t blocks = static_cast<int64_t>((size + blockSize - 1) / blockSize);
  for (int64_t k = 0; k < blocks; ++k) marks += std::to_string(k) + "D" + std::to_string(k) + "W";
  return marks;
}

struct Shape {
  const char* name;
  std::string (*make)(size_t n, uint64_t seed);
};

std::string Text(size_t n, uint64_t seed) { return gen::Text(n, seed); }
std::string Records(size_t n, uint64_t seed) { return gen::Records(n, seed); }
std::string Binary(size_t n, uint64_t seed) { return gen::BinaryTable(n, seed); }
// Noise takes about nine record entries a byte: from 16 KiB blocks on its records fill the
// slot's buffer and the block's text, spill into the position array and run out there, and the
// caller's thread codes the rest of the block's distances.
std::string Noise(size_t n, uint64_t seed) { return gen::Noise(n, seed); }
std::string Runs(size_t n, uint64_t seed) { return gen::Runs(n, seed, 300); }
// Text with a stretch of noise: some blocks recorded, some modelled serially, in one stream.
std::string Mixed(size_t n, uint64_t seed) {
  std::string s = gen::Text(n, seed);
  std::string noise = gen::Noise(n / 3, seed + 1);
  s.replace(n / 3, noise.size(), noise);
  return s;
}

const Shape kShapes[] = {{"text", Text},   {"records", Records}, {"binary", Binary},
                         {"noise", Noise}, {"runs", Runs},       {"mixed", Mixed}};

}  // namespace

// Sizes at the block boundaries and across several blocks, for block sizes from 1 KiB to 16 MiB
// (the larger blocks with inputs of one or two blocks' worth of the smaller).
TEST(ParallelPacking, StreamsAreByteIdenticalToOneThread) {
  struct Case {
    int32_t blockSize;
    std::vector<size_t> sizes;
  } cases[] = {
      {1 << 10, {0, 1, 2, 1023, 1024, 1025, 9 * 1024 + 17, 40000}},
      {1 << 16, {65535, 65536, 65537, 300000}},
      {1 << 20, {1 << 20, (1 << 20) * 2 + 5}},
      {16 << 20, {200000}},
  };
  for (int32_t threads : {2, 3, 8}) {
    for (const Case& k : cases) {
      PackPipeline* p = CreatePackPipeline(k.blockSize, threads);
      EncoderContext* c = CreateEncoder(k.blockSize);
      ASSERT_NE(p, nullptr);
      ASSERT_NE(c, nullptr);
      for (const Shape& shape : kShapes) {
        for (size_t size : k.sizes) {
          if (k.blockSize >= (1 << 20) && shape.make != Text && shape.make != Mixed) continue;
          // Under ThreadSanitizer (30 times slower) the larger inputs are left to other builds.
          if (kThreadSanitizer && size > 100000) continue;
          std::string data = shape.make(size, size + static_cast<uint64_t>(threads));
          std::string marks;
          Bytes parallel = PackOnWorkers(*p, *c, data, &marks);
          EXPECT_TRUE(parallel == PackSerially(data, k.blockSize))
              << shape.name << " " << size << " bytes, blocks of " << k.blockSize << ", "
              << threads << " threads";
          EXPECT_EQ(marks, SerialMarks(size, k.blockSize)) << shape.name << " " << size;
        }
      }
      DestroyEncoder(c);
      DestroyPackPipeline(p);
    }
  }
}

// A reader that breaks its contract at block 5 while the workers hold blocks 0..4: the stream
// ends with the check named, nothing hangs, and the next stream on the same pipeline is whole.
// Noise blocks stop recording short of their end, so that they are left overflowed when the run
// stops.
TEST(ParallelPacking, ABrokenInvariantStopsTheStreamAndThePipelineCarriesOn) {
  struct {
    const char* name;
    std::string (*make)(size_t n, uint64_t seed);
    int32_t blockSize;
  } cases[] = {{"text", Text, 1 << 12}, {"noise", Noise, 1 << 14}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string data = k.make(20 * static_cast<size_t>(k.blockSize), 3);
    PackPipeline* p = CreatePackPipeline(k.blockSize, 8);
    EncoderContext* c = CreateEncoder(k.blockSize);
    Bytes out;
    SetEncoderOutput(*c, Append, &out);
    BeginEncodeStream(*c);
    Reader reader{&data};
    reader.failAt = 5;
    EXPECT_EQ(PackStream(*p, *c, ReadFrom, &reader), kBlockInternalError);
    ASSERT_NE(c->failure, nullptr);
    EXPECT_STREQ(c->failure->function, "PackStreams");
    c->failure = nullptr;
    std::string marks;
    EXPECT_TRUE(PackOnWorkers(*p, *c, data, &marks) == PackSerially(data, k.blockSize));
    DestroyEncoder(c);
    DestroyPackPipeline(p);
  }
}

namespace {

// Several files through PackStreams (or one after the other on one thread), everything the run
// hands out in one log, in order: "b<s>" and "e<s>" for a stream's turn, "<block>D" and
// "<block>W" for marks, "w<count>" for each drain, whose bytes go to bytes. Every call must come
// on the test's thread.
struct Files {
  explicit Files(std::vector<std::string> files) : data(std::move(files)) {}
  std::vector<std::string> data;
  size_t file = 0;      // the file read now, from 1 once next made the first current
  size_t at = 0;
  std::vector<std::string> log;
  Bytes bytes;
  std::thread::id caller = std::this_thread::get_id();
  bool elsewhere = false;
  int64_t stopAfterEnd = -1;
  // Called in the begin of stream 0 before it returns (to let later streams run ahead).
  std::function<void()> onFirstBegin;

  void Note(std::string entry) {
    elsewhere = elsewhere || std::this_thread::get_id() != caller;
    log.push_back(std::move(entry));
  }
  static Files& Of(void* o) { return *static_cast<Files*>(o); }
  static bool Next(void* o, bool*) {
    Files& f = Of(o);
    f.at = 0;
    return f.file++ < f.data.size();
  }
  static int32_t Read(void* o, uint8_t* into, int32_t max, bool*) {
    Files& f = Of(o);
    const std::string& d = f.data[f.file - 1];
    size_t n = std::min(d.size() - f.at, static_cast<size_t>(max));
    std::memcpy(into, d.data() + f.at, n);
    f.at += n;
    return static_cast<int32_t>(n);
  }
  static bool Begin(void* o, int64_t stream) {
    Files& f = Of(o);
    f.Note("b" + std::to_string(stream));
    if (stream == 0 && f.onFirstBegin) f.onFirstBegin();
    return true;
  }
  static bool End(void* o, int64_t stream) {
    Files& f = Of(o);
    f.Note("e" + std::to_string(stream));
    return stream != f.stopAfterEnd;
  }
  static void Drain(void* o, const uint8_t* bytes, size_t count) {
    Files& f = Of(o);
    f.Note("w" + std::to_string(count));
    f.bytes.insert(f.bytes.end(), bytes, bytes + count);
  }
  static void Mark(void* o, int64_t block, ProgressPhase phase) {
    Of(o).Note(std::to_string(block) + "DWH"[phase]);
  }
};

void Attach(EncoderContext& c, Files& f) {
  SetEncoderOutput(c, Files::Drain, &f);
  c.progress = Progress{Files::Mark, &f};
}

// The run on one thread: each file begun, coded block by block, ended.
Files PackFilesSerially(const std::vector<std::string>& data, int32_t blockSize) {
  Files f{data};
  EncoderContext* c = CreateEncoder(blockSize);
  Attach(*c, f);
  for (size_t s = 0; s < data.size(); ++s) {
    f.Note("b" + std::to_string(s));
    BeginEncodeStream(*c);
    for (size_t at = 0;; at += static_cast<size_t>(blockSize)) {
      size_t n = at < data[s].size() ? std::min(data[s].size() - at, static_cast<size_t>(blockSize)) : 0;
      std::memcpy(EncoderText(*c), data[s].data() + at, n);
      EXPECT_EQ(EncodeBlock(*c, static_cast<int32_t>(n)), kBlockOk);
      if (n == 0) break;
    }
    f.Note("e" + std::to_string(s));
  }
  DestroyEncoder(c);
  return f;
}

BlockResult PackFiles(PackPipeline& p, EncoderContext& c, Files& f) {
  Attach(c, f);
  return PackStreams(p, c, PackSource{Files::Read, Files::Next, Files::Begin, Files::End, &f});
}

// Files of different shapes and sizes: empty, one block, many blocks, incompressible, short;
// the first of one block, so that while it waits for its turn the workers hold later files; at
// 16 KiB blocks the noise drains its coder's buffer while coded ahead.
std::vector<std::string> MixedFiles(int32_t blockSize) {
  const size_t b = static_cast<size_t>(blockSize);
  return {gen::Text(b / 3, 4),      "",   gen::Records(b, 2),        gen::Noise(6 * b + 5, 3),
          gen::Text(5 * b + 77, 1), "",   gen::Runs(9 * b, 5, 300),  gen::BinaryTable(2 * b, 6),
          gen::Noise(b / 2, 7),     gen::Text(17, 8)};
}

// Waits (a few seconds at most) until the workers hold coded bytes of later streams and, for a
// tenth of a second, no more.
void WaitForHeldBytes(PackPipeline& p) {
  size_t seen = 0;
  for (int i = 0, still = 0; i < 1000 && (seen == 0 || still < 10); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const size_t now = PipelineHeldPeak(p);
    still = now == seen ? still + 1 : 0;
    seen = now;
  }
}

}  // namespace

// Every byte, drain, mark and turn of several files as on one thread, with later files coded
// ahead of their turn (the first file's begin holds the caller until they are).
TEST(ParallelStreams, SeveralFilesGiveTheOneThreadRunInOrder) {
  for (int32_t blockSize : {1 << 10, 1 << 14}) {
    const std::vector<std::string> data = MixedFiles(blockSize);
    const Files expected = PackFilesSerially(data, blockSize);
    for (int32_t threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, blocks of " + std::to_string(blockSize));
      PackPipeline* p = CreatePackPipeline(blockSize, threads);
      EncoderContext* c = CreateEncoder(blockSize);
      ASSERT_NE(p, nullptr);
      for (bool wait : {false, true}) {
        Files f{data};
        if (wait && threads > 1) f.onFirstBegin = [p] { WaitForHeldBytes(*p); };
        ASSERT_EQ(PackFiles(*p, *c, f), kBlockOk);
        EXPECT_TRUE(f.bytes == expected.bytes);
        EXPECT_EQ(f.log, expected.log);
        EXPECT_FALSE(f.elsewhere);
      }
      // With more than one worker the first block of file 0 leaves the others free to run
      // ahead.
      if (threads > 1) {
        EXPECT_GT(PipelineHeldPeak(*p), 0u);
      }
      DestroyEncoder(c);
      DestroyPackPipeline(p);
    }
  }
}

// The held bytes stay within the bound, plus one block's coded bytes a worker; a bound of 0
// codes nothing ahead. The archive is the same either way.
TEST(ParallelStreams, HeldBytesKeepTheirBound) {
  const int32_t blockSize = 1 << 12;
  const int32_t threads = 4;
  std::vector<std::string> data(12, gen::Noise(3 * blockSize, 9));
  data[0] = gen::Text(static_cast<size_t>(blockSize), 10);
  const Files expected = PackFilesSerially(data, blockSize);
  for (size_t bound : {size_t{0}, size_t{2 * blockSize}}) {
    SCOPED_TRACE(bound);
    PackPipeline* p = CreatePackPipeline(blockSize, threads);
    EncoderContext* c = CreateEncoder(blockSize);
    SetPipelineHeldBound(*p, bound);
    Files f{data};
    // The caller waits in the first begin while the workers would run ahead.
    f.onFirstBegin = [p, bound] {
      if (bound > 0) WaitForHeldBytes(*p);
      std::this_thread::sleep_for(std::chrono::milliseconds(kThreadSanitizer ? 400 : 100));
    };
    ASSERT_EQ(PackFiles(*p, *c, f), kBlockOk);
    EXPECT_TRUE(f.bytes == expected.bytes);
    EXPECT_EQ(f.log, expected.log);
    // A noise block codes to a little more than its length.
    const size_t slack = static_cast<size_t>(threads) * (blockSize + blockSize / 8);
    if (bound == 0) {
      EXPECT_EQ(PipelineHeldPeak(*p), 0u);
    } else {
      EXPECT_GT(PipelineHeldPeak(*p), 0u);
    }
    EXPECT_LE(PipelineHeldPeak(*p), bound + slack);
    DestroyEncoder(c);
    DestroyPackPipeline(p);
  }
}

// An end that asks to stop while later files are coded ahead: no later file is begun, nothing
// of theirs is handed out, no worker stays busy, and the next run on the pipeline is whole.
TEST(ParallelStreams, AStopWithLaterFilesCodedAheadLeavesThePipelineIdle) {
  const int32_t blockSize = 1 << 12;
  const std::vector<std::string> data = MixedFiles(blockSize);
  const Files expected = PackFilesSerially(data, blockSize);
  const Files first = PackFilesSerially({data[0]}, blockSize);
  PackPipeline* p = CreatePackPipeline(blockSize, 8);
  EncoderContext* c = CreateEncoder(blockSize);
  for (int64_t stopAt : {0, 3}) {
    SCOPED_TRACE(stopAt);
    Files f{data};
    f.stopAfterEnd = stopAt;
    f.onFirstBegin = [p] { WaitForHeldBytes(*p); };
    EXPECT_EQ(PackFiles(*p, *c, f), kBlockStopped);
    EXPECT_EQ(f.log.back(), "e" + std::to_string(stopAt));
    std::vector<std::string> upToStop(expected.log.begin(),
                                      expected.log.begin() + static_cast<long>(f.log.size()));
    EXPECT_EQ(f.log, upToStop);
    if (stopAt == 0) {
      EXPECT_TRUE(f.bytes == first.bytes);
    }
    Files again{data};
    ASSERT_EQ(PackFiles(*p, *c, again), kBlockOk);
    EXPECT_TRUE(again.bytes == expected.bytes);
    EXPECT_EQ(again.log, expected.log);
  }
  DestroyEncoder(c);
  DestroyPackPipeline(p);
}

TEST(ThreadCount, SourcesAreParsedStrictly) {
  struct {
    const char* text;
    int32_t count;
  } counts[] = {{"1", 1}, {"8", 8}, {"1024", 1024}, {"0", 0}, {"1025", 0}, {"-2", 0},
                {"", 0},  {"4x", 0}, {" 4", 0},    {"99999999999999999999", 0}};
  for (const auto& k : counts) EXPECT_EQ(ParseThreadCount(k.text), k.count) << k.text;
}

TEST(ThreadCount, MemoryLimitValues) {
  const struct {
    const char* text;
    uint64_t bytes;
  } limits[] = {{"1", 1}, {"4096", 4096}, {"3k", 3072}, {"3K", 3072}, {"2m", 2u << 20},
                {"5G", uint64_t{5} << 30}, {"17179869183g", uint64_t{17179869183} << 30},
                {"18446744073709551615", ~uint64_t{0}}, {"17179869184g", 0},
                {"18446744073709551616", 0}, {"0", 0}, {"", 0}, {"m", 0}, {"1mb", 0},
                {"1t", 0}, {"+1", 0}, {"1 ", 0}};
  for (const auto& k : limits) EXPECT_EQ(ParseMemoryLimit(k.text), k.bytes) << k.text;
}

// A cap binds below half the memory available, and keeps one thread however small it is.
TEST(ThreadCount, TheCapLowersTheCount) {
  EXPECT_EQ(ThreadsWithinMemory(8, 100, 10, 150), 5);
  EXPECT_EQ(ThreadsWithinMemory(8, 100, 10, 100), 1);
  EXPECT_EQ(ThreadsWithinMemory(8, 100, 10, 1000), 8);
}

// However much memory each thread may take (more than half the address space), a run keeps one.
TEST(ThreadCount, MemoryLeavesAtLeastOneThread) {
  EXPECT_EQ(ThreadsWithinMemory(8, 0, SIZE_MAX / 2 + 1), 1);
  EXPECT_EQ(ThreadsWithinMemory(1, SIZE_MAX / 2 + 1, 0), 1);
  EXPECT_EQ(ThreadsWithinMemory(4, 0, 1), 4);
}

namespace {

// What unpacking one stream gave: the bytes written, whether it ended whole, the damage, the
// marks, and the count of bytes written when each mark came.
struct Unpacked {
  Bytes written;
  bool whole = false;
  Status status = kStatusOk;
  std::string marks;
  std::vector<size_t> writtenAtMark;
  bool operator==(const Unpacked& o) const {
    return written == o.written && whole == o.whole && status == o.status && marks == o.marks;
  }
  // Every block in front of a marked block was written before its mark came.
  bool MarksFollowTheirFront(int32_t blockSize) const {
    for (size_t m = 0; m < writtenAtMark.size(); ++m) {
      if (writtenAtMark[m] < std::min(written.size(), m * static_cast<size_t>(blockSize))) {
        return false;
      }
    }
    return true;
  }
};

// Where a stream's bytes and marks go; bytes counts what was written so far, on any thread.
struct Recorder {
  Unpacked u;
  std::atomic<size_t> bytes{0};
};

void RecordBytes(void* opaque, const uint8_t* bytes, size_t count) {
  Recorder& r = *static_cast<Recorder*>(opaque);
  r.u.written.insert(r.u.written.end(), bytes, bytes + count);
  r.bytes += count;
}

void RecordMark(void* opaque, int64_t block, ProgressPhase phase) {
  Recorder& r = *static_cast<Recorder*>(opaque);
  r.u.marks += std::to_string(block) + "DWH"[phase];
  r.u.writtenAtMark.push_back(r.bytes);
}

void StartDecoding(DecoderContext& c, const Bytes& coded, Recorder& r) {
  SetDecoderInput(c, coded.data(), coded.size(), true, nullptr, nullptr);
  BeginDecodeStream(c);
  c.progress = Progress{RecordMark, &r};
}

// Block after block on one thread, as the console program does.
Unpacked UnpackSerially(DecoderContext& c, const Bytes& coded) {
  Recorder r;
  StartDecoding(c, coded, r);
  for (;;) {
    int32_t n = DecodeBlock(c, true);
    EXPECT_NE(n, kBlockInternalError);
    if (n < 0 || c.rc.pastEnd) break;
    if (n == 0) {
      r.u.whole = true;
      break;
    }
    RecordBytes(&r, c.output, static_cast<size_t>(n));
  }
  r.u.status = c.rc.status;
  return r.u;
}

Unpacked UnpackWithWalkers(UnpackPipeline& p, DecoderContext& c, const Bytes& coded) {
  Recorder r;
  StartDecoding(c, coded, r);
  int32_t result = UnpackStream(p, c, RecordBytes, &r);
  EXPECT_NE(result, kBlockInternalError);
  r.u.whole = result == kBlockEnd;
  r.u.status = c.rc.status;
  return r.u;
}

// Text with blocks of one repeated byte between: those decode at once while their walks take
// as long as any, so that decoding runs ahead and several walks are under way at once.
std::string TextAndRuns(size_t n, uint64_t seed, int32_t blockSize) {
  std::string s = gen::Text(n, seed);
  for (size_t at = blockSize; at < n; at += 3 * static_cast<size_t>(blockSize)) {
    size_t length = std::min(n - at, 2 * static_cast<size_t>(blockSize));
    s.replace(at, length, length, static_cast<char>('a' + at % 7));
  }
  return s;
}

}  // namespace

// Block sizes on either side of the chained walk's threshold (2^18) and one whose walk the idle
// walkers share (kMinSharedWalk), inputs of many blocks and a part block: with one, two and
// seven walkers the bytes, marks and end are those of one thread.
TEST(ParallelUnpacking, OutputAndMarksAreThoseOfOneThreadForEveryWorkerCount) {
  // Under ThreadSanitizer (30 times slower) the blocks of 1 MiB are left to other builds, and the
  // shared walk is run with seven walkers only.
  const std::vector<int32_t> all = {1, 2, 7}, seven = {7};
  struct Case {
    int32_t blockSize;
    size_t size;
    bool withRuns;  // also the input of text and runs
    bool run;
    const std::vector<int32_t>& workerCounts;
  } cases[] = {{1 << 10, 40 * 1024 + 7, true, true, all},
               {1 << 16, 10 * 65536 + 1, true, true, all},
               {1 << 18, 2 * 262144 + 999, true, true, all},
               {1 << 20, 3 * 1048576 + 5, true, !kThreadSanitizer, all},
               {kMinSharedWalk, kMinSharedWalk + 100000, false, true,
                kThreadSanitizer ? seven : all}};
  for (const Case& k : cases) {
    if (!k.run) continue;
    DecoderContext* c = CreateDecoder(k.blockSize);
    ASSERT_NE(c, nullptr);
    std::vector<std::string> inputs = {Mixed(k.size, 5)};
    if (k.withRuns) inputs.push_back(TextAndRuns(k.size, 6, k.blockSize));
    for (const std::string& data : inputs) {
      Bytes coded = PackSerially(data, k.blockSize);
      Unpacked serial = UnpackSerially(*c, coded);
      ASSERT_TRUE(serial.whole && serial.written == Bytes(data.begin(), data.end()));
      for (int32_t workers : k.workerCounts) {
        UnpackPipeline* p = CreateUnpackPipeline(k.blockSize, workers);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(UnpackPipelineWorkers(*p), 0);  // they start with the first block
        Unpacked u = UnpackWithWalkers(*p, *c, coded);
        EXPECT_EQ(UnpackPipelineWorkers(*p), workers);
        EXPECT_TRUE(u == serial) << "blocks of " << k.blockSize << ", " << workers
                                 << " walkers: " << u.marks;
        EXPECT_TRUE(u.MarksFollowTheirFront(k.blockSize));
        DestroyUnpackPipeline(p);
      }
    }
    DestroyDecoder(c);
  }
}

// Every truncation and a spread of byte changes of a stream of many blocks: the walkers give the
// same bytes, the same end, the same first damage and the same marks as one thread.
TEST(ParallelUnpacking, OutputDamageAndMarksAreThoseOfOneThread) {
  const int32_t blockSize = 1 << 10;
  Bytes coded = PackSerially(Mixed(12 * blockSize + 100, 9), blockSize);
  DecoderContext* c = CreateDecoder(blockSize);
  // Under ThreadSanitizer (30 times slower) one walker is left to other builds.
  for (int32_t workers : kThreadSanitizer ? std::vector<int32_t>{7} : std::vector<int32_t>{1, 7}) {
    UnpackPipeline* p = CreateUnpackPipeline(blockSize, workers);
    ASSERT_NE(p, nullptr);
    Unpacked whole = UnpackWithWalkers(*p, *c, coded);
    EXPECT_TRUE(whole.whole);
    EXPECT_TRUE(whole == UnpackSerially(*c, coded));
    int damaged = 0;
    for (size_t at = 0; at < coded.size(); at += kThreadSanitizer ? 97 : 11) {
      for (uint8_t change : {0x01, 0x80, 0x5A}) {
        Bytes bad = coded;
        bad[at] ^= change;
        Unpacked serial = UnpackSerially(*c, bad);
        damaged += serial.whole ? 0 : 1;
        Unpacked u = UnpackWithWalkers(*p, *c, bad);
        ASSERT_TRUE(u == serial && u.MarksFollowTheirFront(blockSize))
            << "byte " << at << " ^ " << +change << ", " << workers << " walkers";
      }
      Bytes cut(coded.begin(), coded.begin() + static_cast<std::ptrdiff_t>(at));
      ASSERT_TRUE(UnpackWithWalkers(*p, *c, cut) == UnpackSerially(*c, cut)) << "cut at " << at;
    }
    EXPECT_GT(damaged, kThreadSanitizer ? 10 : 100);
    DestroyUnpackPipeline(p);
  }
  DestroyDecoder(c);
}

namespace {

// Blocks one thread decodes and checks without their walks before the stream ends or is found
// damaged.
int64_t BlocksBeforeDecodingFails(DecoderContext& c, const Bytes& coded) {
  SetDecoderInput(c, coded.data(), coded.size(), true, nullptr, nullptr);
  BeginDecodeStream(c);
  c.progress = Progress();
  int64_t blocks = 0;
  while (DecodeBlock(c, false) > 0 && !c.rc.pastEnd) ++blocks;
  return blocks;
}

}  // namespace

// Damage that block k's walk finds (its rows form no chain) while the decoding of block k + 1
// finds damage too; damage found in block k + 1 with block k whole; damage in the last block.
// Decoding runs ahead of seven walkers (blocks of one byte decode at once), yet what is written,
// marked and reported is what one thread gives.
TEST(ParallelUnpacking, TheFirstDamageInStreamOrderIsTheOneReported) {
  const int32_t blockSize = 1 << 16;
  const std::string data = TextAndRuns(10 * blockSize, 8, blockSize);
  const Bytes coded = PackSerially(data, blockSize);
  const int64_t blocks = 10;
  DecoderContext* c = CreateDecoder(blockSize);
  std::vector<Bytes> cases;
  auto changed = [](Bytes bytes, size_t at) {
    bytes[at] ^= 0x5A;
    return bytes;
  };
  // Changing byte 25151 breaks block 3's chain (the first such change of every seventh byte in
  // order, ^ 0x5A); with byte 25152 changed as well, block 4 fails its decoding.
  const size_t breaksChain = 25151;
  Unpacked one = UnpackSerially(*c, changed(coded, breaksChain));
  ASSERT_EQ(one.status, kStatusBadChain);
  ASSERT_EQ(one.writtenAtMark.size(), 4u);
  Bytes both = changed(changed(coded, breaksChain), breaksChain + 1);
  if (BlocksBeforeDecodingFails(*c, both) == 4) cases.push_back(both);
  ASSERT_EQ(cases.size(), 1u) << "no broken chain in front of a block that fails decoding";
  EXPECT_EQ(UnpackSerially(*c, cases[0]).status, kStatusBadChain);
  // A block that fails its decoding behind whole ones, then damage in the last block.
  for (size_t at = coded.size() / 2; at < coded.size() && cases.size() < 2; ++at) {
    Unpacked one = UnpackSerially(*c, changed(coded, at));
    if (!one.whole && one.status != kStatusBadChain && one.writtenAtMark.size() > 1) {
      cases.push_back(changed(coded, at));
    }
  }
  for (size_t at = coded.size() - 1; at > 0 && cases.size() < 3; --at) {
    Unpacked one = UnpackSerially(*c, changed(coded, at));
    if (!one.whole && one.writtenAtMark.size() == static_cast<size_t>(blocks)) {
      cases.push_back(changed(coded, at));
    }
  }
  ASSERT_EQ(cases.size(), 3u);
  UnpackPipeline* p = CreateUnpackPipeline(blockSize, 7);
  ASSERT_NE(p, nullptr);
  for (size_t i = 0; i < cases.size(); ++i) {
    Unpacked serial = UnpackSerially(*c, cases[i]);
    EXPECT_FALSE(serial.whole);
    Unpacked u = UnpackWithWalkers(*p, *c, cases[i]);
    EXPECT_TRUE(u == serial) << "case " << i << ": " << u.marks << " status " << u.status
                             << ", one thread " << serial.marks << " status " << serial.status;
    EXPECT_TRUE(u.MarksFollowTheirFront(blockSize)) << "case " << i;
  }
  DestroyUnpackPipeline(p);
  DestroyDecoder(c);
}
