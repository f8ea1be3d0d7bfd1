// SPDX-License-Identifier: MIT
// The library's calls with worker threads, through quen.h alone: the buffer-streaming calls, the
// writer's and reader's calls and the pulled ones give the same bytes, marks and statuses at
// every thread count and whatever the cuts of the caller's buffers and reads, the archive the quen
// program makes; progress comes on the caller's thread; the pulled reader's position and memory
// stay within what quen.h says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quen.h"
#include "support/generate.h"
#include "support/quen_run.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBlock = 16 << 10;
const unsigned kThreadCounts[] = {0, 1, 3, 8};

Bytes Data(size_t n, uint64_t seed) {
  std::string s = gen::Text(n, seed);
  std::string noise = gen::Noise(n / 4, seed + 1);
  s.replace(n / 3, noise.size(), noise);
  return Bytes(s.begin(), s.end());
}

// Cuts of 1 byte up to a few blocks, drawn from a fixed seed.
struct Cuts {
  std::mt19937 rng;
  explicit Cuts(uint32_t seed) : rng(seed) {}
  size_t Next() {
    switch (rng() % 4) {
      case 0: return 1 + rng() % 7;
      case 1: return 1 + rng() % 4096;
      case 2: return kBlock - 3 + rng() % 7;
      default: return 1 + rng() % (3 * kBlock);
    }
  }
};

struct Marks {
  std::thread::id caller = std::this_thread::get_id();
  std::string seen;
  bool elsewhere = false;
};

void Mark(void* opaque, uint64_t block, int phase) {
  Marks& m = *static_cast<Marks*>(opaque);
  if (std::this_thread::get_id() != m.caller) m.elsewhere = true;
  m.seen += std::to_string(block) + "SWD"[phase];
}

quen_encoder* Encoder(unsigned threads, Marks* marks = nullptr) {
  quen_encoder* e = quen_encoder_create(nullptr);
  EXPECT_EQ(quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, kBlock), QUEN_OK);
  EXPECT_EQ(quen_encoder_set_param(e, QUEN_PARAM_THREADS, threads), QUEN_OK);
  if (marks != nullptr) {
    EXPECT_EQ(quen_encoder_set_progress(e, Mark, marks), QUEN_OK);
  }
  return e;
}

quen_decoder* Decoder(unsigned threads, Marks* marks = nullptr) {
  quen_decoder* d = quen_decoder_create(nullptr);
  EXPECT_EQ(quen_decoder_set_param(d, QUEN_PARAM_BLOCK_SIZE, kBlock), QUEN_OK);
  EXPECT_EQ(quen_decoder_set_param(d, QUEN_PARAM_THREADS, threads), QUEN_OK);
  if (marks != nullptr) {
    EXPECT_EQ(quen_decoder_set_progress(d, Mark, marks), QUEN_OK);
  }
  return d;
}

// Streams data through call (quen_encode_stream or quen_decode_stream) with cuts of both
// buffers from cuts; returns the output and sets *status to the last result.
template <typename Context, typename Call>
Bytes Stream(Context* c, Call call, const Bytes& data, Cuts& cuts, int* status) {
  Bytes got;
  size_t at = 0;
  quen_in_buffer in{data.data(), 0, 0};
  for (int guard = 0; guard < 10000000; ++guard) {
    if (in.pos == in.size) {
      at += in.size;
      in = quen_in_buffer{data.data() + at, std::min(cuts.Next(), data.size() - at), 0};
    }
    const int end = at + in.size == data.size() ? QUEN_END : QUEN_CONTINUE;
    Bytes room(cuts.Next());
    quen_out_buffer out{room.data(), room.size(), 0};
    const int r = call(c, &out, &in, end);
    got.insert(got.end(), room.begin(), room.begin() + out.pos);
    *status = r;
    if (r == QUEN_STREAM_END || quen_is_error(r)) return got;
    if (r == QUEN_OK && end == QUEN_CONTINUE) {
      EXPECT_EQ(in.pos, in.size);
    }
  }
  ADD_FAILURE() << "no end";
  return got;
}

Bytes EncodeOnce(const Bytes& data) {
  quen_encoder* e = Encoder(0);
  Bytes out(quen_encode_bound(data.size(), kBlock));
  size_t size = 0;
  EXPECT_EQ(quen_encode(e, out.data(), out.size(), &size, data.data(), data.size()), QUEN_OK);
  out.resize(size);
  quen_encoder_free(e);
  return out;
}

}  // namespace

// Every thread count and every cut of the input and output buffers give the one-shot call's
// stream at 0 threads, with the marks of 0 threads, all on the caller's thread; the context then
// codes a second stream the same way.
TEST(ThreadedStreaming, EncodeStreamGivesOneStreamWhateverTheThreadsAndCuts) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{kBlock}, size_t{kBlock + 1}, size_t{300000}}) {
    const Bytes data = Data(size, size);
    const Bytes want = EncodeOnce(data);
    std::string wantMarks;
    for (unsigned threads : kThreadCounts) {
      Marks marks;
      quen_encoder* e = Encoder(threads, &marks);
      for (uint32_t seed = 1; seed <= 3; ++seed) {
        Cuts cuts(seed * 7 + threads);
        int status = 0;
        marks.seen.clear();
        EXPECT_EQ(Stream(e, quen_encode_stream, data, cuts, &status), want)
            << size << " bytes, " << threads << " threads, seed " << seed;
        EXPECT_EQ(status, QUEN_STREAM_END);
        if (threads == 0 && seed == 1) wantMarks = marks.seen;
        EXPECT_EQ(marks.seen, wantMarks) << threads << " threads";
      }
      EXPECT_FALSE(marks.elsewhere);
      // The one-shot call takes the workers too and gives the same stream.
      Bytes once(quen_encode_bound(data.size(), kBlock));
      size_t onceSize = 0;
      EXPECT_EQ(quen_encode(e, once.data(), once.size(), &onceSize, data.data(), data.size()),
                QUEN_OK);
      once.resize(onceSize);
      EXPECT_EQ(once, want);
      quen_encoder_free(e);
    }
  }
}

// A reset in mid-stream, with blocks on the workers, leaves the encoder ready for a new stream.
TEST(ThreadedStreaming, AResetInMidStreamDropsTheBlocksOnTheWorkers) {
  const Bytes data = Data(200000, 5);
  const Bytes want = EncodeOnce(data);
  quen_encoder* e = Encoder(3);
  Bytes room(10);
  quen_in_buffer in{data.data(), data.size() / 2, 0};
  quen_out_buffer out{room.data(), room.size(), 0};
  int r = quen_encode_stream(e, &out, &in, QUEN_CONTINUE);
  EXPECT_TRUE(r == QUEN_OK || r == QUEN_NEED_OUTPUT) << r;
  EXPECT_EQ(quen_encoder_reset(e), QUEN_OK);
  Cuts cuts(9);
  int status = 0;
  EXPECT_EQ(Stream(e, quen_encode_stream, data, cuts, &status), want);
  quen_encoder_free(e);
}

namespace {

// A quen_source over files whose reads give at most readCut(rng) bytes a call.
struct Files {
  std::vector<Bytes> data;
  size_t current = 0;
  size_t at = 0;
  int mode = 0;  // 0: full reads, 1: one byte a read, 2: random cuts
  std::mt19937 rng{3};

  static int Next(void* o, int*) {
    Files& f = *static_cast<Files*>(o);
    if (f.current == f.data.size()) return 0;
    f.at = 0;
    ++f.current;
    return 1;
  }
  static size_t Read(void* o, void* dst, size_t capacity, int*) {
    Files& f = *static_cast<Files*>(o);
    const Bytes& d = f.data[f.current - 1];
    size_t n = std::min(capacity, d.size() - f.at);
    if (f.mode == 1) n = std::min<size_t>(n, 1);
    if (f.mode == 2) n = std::min<size_t>(n, f.rng() % 3 == 0 ? 1 : 1 + f.rng() % 5000);
    if (n > 0) std::memcpy(dst, d.data() + f.at, n);
    f.at += n;
    return n;
  }
  static const char* Begin(void*, unsigned file) {
    static const char* const kNames[] = {"a", "b", "c", "d"};
    return kNames[file % 4];
  }
  static int End(void*, unsigned) { return 1; }
};

int Append(void* opaque, const void* src, size_t size) {
  Bytes& out = *static_cast<Bytes*>(opaque);
  out.insert(out.end(), static_cast<const uint8_t*>(src), static_cast<const uint8_t*>(src) + size);
  return 0;
}

Bytes PackFiles(const std::vector<Bytes>& data, unsigned threads, int mode) {
  quen_encoder* e = Encoder(threads);
  quen_writer* w = quen_writer_create(e, static_cast<unsigned>(data.size()));
  Files files;
  files.data = data;
  files.mode = mode;
  quen_source source{Files::Next, Files::Read, Files::Begin, Files::End, &files};
  Bytes archive;
  EXPECT_EQ(quen_writer_pack(w, &source, Append, &archive), QUEN_STREAM_END);
  quen_writer_free(w);
  quen_encoder_free(e);
  return archive;
}

}  // namespace

// A source's short reads make no short blocks: reads of one byte, of random sizes and of whole
// blocks give the same archive, at 0 and 3 threads, and the writer's pushed calls give it too.
TEST(ThreadedStreaming, SourceReadsOfAnySizeGiveTheSameArchive) {
  const std::vector<Bytes> data = {Data(70000, 1), Data(0, 2), Data(kBlock, 3), Data(5000, 4)};
  const Bytes want = PackFiles(data, 0, 0);
  for (unsigned threads : {0u, 3u}) {
    for (int mode : {0, 1, 2}) {
      EXPECT_EQ(PackFiles(data, threads, mode), want) << threads << " threads, mode " << mode;
    }
  }
  quen_encoder* e = Encoder(8);
  quen_writer* w = quen_writer_create(e, static_cast<unsigned>(data.size()));
  Bytes pushed;
  Cuts cuts(4);
  for (size_t i = 0; i < data.size(); ++i) {
    ASSERT_EQ(quen_writer_add_file(w, Files::Begin(nullptr, static_cast<unsigned>(i))), QUEN_OK);
    int status = 0;
    Bytes coded = Stream(w, quen_writer_write, data[i], cuts, &status);
    EXPECT_EQ(status, QUEN_STREAM_END);
    pushed.insert(pushed.end(), coded.begin(), coded.end());
  }
  Bytes room(64);
  quen_out_buffer out{room.data(), room.size(), 0};
  EXPECT_EQ(quen_writer_finish(w, &out), QUEN_STREAM_END);
  pushed.insert(pushed.end(), room.begin(), room.begin() + out.pos);
  EXPECT_EQ(pushed, want);
  quen_writer_free(w);
  quen_encoder_free(e);
}

// Decoding at every thread count and cut gives the data, the marks of 0 threads on the caller's
// thread, and for a damaged stream the same bytes before the same error.
TEST(ThreadedStreaming, DecodeStreamGivesOneResultWhateverTheThreadsAndCuts) {
  const Bytes data = Data(300000, 8);
  const Bytes coded = EncodeOnce(data);
  std::vector<Bytes> inputs = {coded};
  for (size_t at : {coded.size() / 3, coded.size() / 2, coded.size() - 3}) {
    Bytes bad = coded;
    bad[at] ^= 0x5A;
    inputs.push_back(bad);
  }
  const auto half = static_cast<std::ptrdiff_t>(coded.size() / 2);
  inputs.push_back(Bytes(coded.begin(), coded.begin() + half));
  int errors = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    Bytes want;
    int wantStatus = 0;
    std::string wantMarks;
    for (unsigned threads : kThreadCounts) {
      Marks marks;
      quen_decoder* d = Decoder(threads, &marks);
      for (uint32_t seed = 1; seed <= 2; ++seed) {
        Cuts cuts(seed * 5 + threads);
        int status = 0;
        marks.seen.clear();
        Bytes got = Stream(d, quen_decode_stream, inputs[i], cuts, &status);
        if (threads == 0 && seed == 1) {
          want = got;
          wantStatus = status;
          wantMarks = marks.seen;
          if (i == 0) {
            EXPECT_EQ(got, data);
          }
          errors += quen_is_error(status);
        }
        EXPECT_EQ(got, want) << "input " << i << ", " << threads << " threads";
        EXPECT_EQ(status, wantStatus) << "input " << i << ", " << threads << " threads";
        EXPECT_EQ(marks.seen, wantMarks) << "input " << i << ", " << threads << " threads";
        EXPECT_EQ(quen_decoder_reset(d), QUEN_OK);
      }
      EXPECT_FALSE(marks.elsewhere);
      quen_decoder_free(d);
    }
  }
  EXPECT_GE(errors, 3);
}

namespace {

struct Pulled {
  const Bytes* archive;
  size_t at = 0;
  size_t cut = 0;
  static size_t Read(void* o, void* dst, size_t capacity) {
    Pulled& p = *static_cast<Pulled*>(o);
    const size_t n = std::min({capacity, p.cut, p.archive->size() - p.at});
    if (n > 0) std::memcpy(dst, p.archive->data() + p.at, n);
    p.at += n;
    return n;
  }
};

// Takes the bytes; stops after stopAfter calls (0: never).
struct Sink {
  Bytes bytes;
  int calls = 0;
  int stopAfter = 0;
  static int Write(void* o, const void* src, size_t size) {
    Sink& s = *static_cast<Sink*>(o);
    s.bytes.insert(s.bytes.end(), static_cast<const uint8_t*>(src),
                   static_cast<const uint8_t*>(src) + size);
    return ++s.calls == s.stopAfter ? 1 : 0;
  }
};

// Pulls the first entry's data (with flags; an overlapped entry is then finished); returns its
// status and sets *next to the reader's position.
int PullFirst(const Bytes& archive, unsigned threads, size_t cut, Sink& sink, uint64_t* next,
              unsigned flags = 0) {
  quen_decoder* d = Decoder(threads);
  quen_reader* r = quen_reader_create(d);
  Pulled source{&archive, 0, cut};
  EXPECT_EQ(quen_reader_set_source(r, Pulled::Read, &source), QUEN_OK);
  EXPECT_EQ(quen_decoder_set_param(d, QUEN_PARAM_THREADS, threads), QUEN_OK);
  quen_entry entry;
  int status = quen_reader_pull_entry(r, &entry);
  if (status == QUEN_OK) status = quen_reader_pull_data(r, Sink::Write, &sink, flags);
  if (status == QUEN_OK && (flags & QUEN_PULL_OVERLAP) != 0) status = quen_reader_pull_finish(r);
  EXPECT_EQ(quen_reader_position(r, nullptr, next), QUEN_OK);
  quen_reader_free(r);
  quen_decoder_free(d);
  return status;
}

}  // namespace

// A write that stops before a damaged block gives QUEN_ERROR_STOPPED at every worker count, and
// damage before the stop gives the damage; what was written before is the same.
TEST(ThreadedPull, TheFirstEventInStreamOrderGivesTheStatus) {
  const Bytes data = Data(10 * kBlock, 6);
  const Bytes archive = PackFiles({data}, 0, 0);
  Bytes damaged = archive;
  damaged[damaged.size() * 3 / 4] ^= 0x5A;
  for (int stopAfter : {1, 2}) {
    for (unsigned threads : {0u, 1u, 3u}) {
      Sink sink;
      sink.stopAfter = stopAfter;
      uint64_t next = 0;
      EXPECT_EQ(PullFirst(damaged, threads, 4096, sink, &next), QUEN_ERROR_STOPPED) << threads;
      EXPECT_EQ(sink.calls, stopAfter);
      EXPECT_EQ(sink.bytes, Bytes(data.begin(), data.begin() + stopAfter * kBlock));
    }
  }
  Sink whole;
  uint64_t next = 0;
  const int want = PullFirst(damaged, 0, 4096, whole, &next);
  EXPECT_TRUE(want == QUEN_ERROR_DAMAGED || want == QUEN_ERROR_TRUNCATED) << want;
  for (unsigned threads : {1u, 3u}) {
    Sink sink;
    sink.stopAfter = 9;  // past the damaged block: the damage comes first
    EXPECT_EQ(PullFirst(damaged, threads, 4096, sink, &next), want);
    EXPECT_EQ(sink.bytes, whole.bytes);
  }
}

// However the archive is cut short and read, overlapped or not, the position never passes the
// bytes read.
TEST(ThreadedPull, ThePositionNeverPassesTheInput) {
  const Bytes archive = PackFiles({Data(3000, 2)}, 0, 0);
  for (size_t size = 0; size <= archive.size(); size += size < 40 ? 1 : 97) {
    const Bytes cut(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(size));
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      for (unsigned threads : {0u, 3u}) {
        for (unsigned flags : {0u, QUEN_PULL_OVERLAP}) {
          Sink sink;
          uint64_t next = 0;
          PullFirst(cut, threads, chunk, sink, &next, flags);
          EXPECT_LE(next, size) << size << " bytes read " << chunk << " at a time, threads "
                                << threads << ", flags " << flags;
        }
      }
    }
  }
}

namespace {

// An allocator that counts the bytes it holds and their peak (its blocks 64-byte aligned).
struct Counting {
  static constexpr size_t kHead = 64;
  size_t now = 0;
  size_t peak = 0;
  static void* Alloc(void* o, size_t size) {
    Counting& c = *static_cast<Counting*>(o);
    const size_t bytes = (size + kHead + kHead - 1) / kHead * kHead;
    auto* p = static_cast<size_t*>(std::aligned_alloc(kHead, bytes));
    if (p == nullptr) return nullptr;
    *p = size;
    c.now += size;
    c.peak = std::max(c.peak, c.now);
    return reinterpret_cast<uint8_t*>(p) + kHead;
  }
  static void Free(void* o, void* address) {
    auto* p = reinterpret_cast<size_t*>(static_cast<uint8_t*>(address) - kHead);
    static_cast<Counting*>(o)->now -= *p;
    std::free(p);
  }
};

}  // namespace

// The pulled reader's buffer counts in the memory limit: a limit that holds the context but not
// the buffer refuses the header, one that holds both is never passed.
TEST(ThreadedPull, TheMemoryLimitCountsThePulledBuffer) {
  const Bytes archive = PackFiles({Data(50000, 3)}, 0, 0);
  const size_t context = quen_decoder_memory(kBlock);
  for (size_t limit : {context + 1000, context + 300000}) {
    Counting counting;
    quen_allocator allocator{Counting::Alloc, Counting::Free, &counting};
    quen_decoder* d = quen_decoder_create(&allocator);
    ASSERT_EQ(quen_decoder_set_param(d, QUEN_PARAM_MEMORY_LIMIT, limit), QUEN_OK);
    const size_t handles = counting.now;
    quen_reader* r = quen_reader_create(d);
    const size_t reader = counting.now - handles;
    Pulled source{&archive, 0, 4096};
    ASSERT_EQ(quen_reader_set_source(r, Pulled::Read, &source), QUEN_OK);
    uint32_t blockSize = 0;
    const int status = quen_reader_pull_header(r, &blockSize);
    if (limit < context + (1 << 18)) {
      EXPECT_EQ(status, QUEN_ERROR_MEMORY_LIMIT);
    } else {
      EXPECT_EQ(status, QUEN_OK);
      quen_entry entry;
      EXPECT_EQ(quen_reader_pull_entry(r, &entry), QUEN_OK);
      Sink sink;
      EXPECT_EQ(quen_reader_pull_data(r, Sink::Write, &sink, 0), QUEN_STREAM_END);
      EXPECT_LE(counting.peak - handles - reader, limit);
    }
    quen_reader_free(r);
    quen_decoder_free(d);
  }
}

// The writer's pushed calls at eight threads, fed 64 KiB pieces, write the archive the program
// writes of the same files.
TEST(ThreadedStreaming, PushedCallsWriteTheProgramsArchive) {
  ScratchDir dir;
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"a", Data(100000, 11)}, {"b", Data(kBlock * 3, 12)}, {"c", Data(1, 13)}};
  std::vector<std::string> args = {"e", "-b16k", "x.q"};
  for (const auto& f : files) {
    dir.Write(f.first, std::string(f.second.begin(), f.second.end()));
    args.push_back(f.first);
  }
  RunOptions options;
  options.env = {"QUEN_THREADS=1"};
  ASSERT_EQ(RunQuenIn(dir, args, options).status, 0);
  const std::string program = dir.Read("x.q");
  quen_encoder* e = Encoder(8);
  quen_writer* w = quen_writer_create(e, static_cast<unsigned>(files.size()));
  Bytes archive;
  Bytes room(1 << 16);
  for (const auto& f : files) {
    ASSERT_EQ(quen_writer_add_file(w, f.first.c_str()), QUEN_OK);
    for (size_t at = 0;;) {
      const size_t n = std::min<size_t>(1 << 16, f.second.size() - at);
      quen_in_buffer in{f.second.data() + at, n, 0};
      const int end = at + n == f.second.size() ? QUEN_END : QUEN_CONTINUE;
      int r;
      do {
        quen_out_buffer out{room.data(), room.size(), 0};
        r = quen_writer_write(w, &out, &in, end);
        archive.insert(archive.end(), room.begin(), room.begin() + out.pos);
      } while (r == QUEN_NEED_OUTPUT || (r == QUEN_OK && end == QUEN_END));
      ASSERT_FALSE(quen_is_error(r)) << r;
      at += n;
      if (r == QUEN_STREAM_END) break;
    }
  }
  quen_out_buffer out{room.data(), room.size(), 0};
  EXPECT_EQ(quen_writer_finish(w, &out), QUEN_STREAM_END);
  archive.insert(archive.end(), room.begin(), room.begin() + out.pos);
  EXPECT_TRUE(std::string(archive.begin(), archive.end()) == program)
      << archive.size() << " bytes against the program's " << program.size();
  quen_writer_free(w);
  quen_encoder_free(e);
}

namespace {

// Reads every entry of archive through the pushed reader calls with cuts from cuts; the data of
// every entry whose index is in skip is read only partly (its first piece), the rest skipped.
std::string ReadEntries(const Bytes& archive, unsigned threads, Cuts& cuts, int skipEvery) {
  quen_decoder* d = Decoder(threads);
  quen_reader* r = quen_reader_create(d);
  std::string seen;
  size_t at = 0;
  quen_in_buffer in{archive.data(), 0, 0};
  quen_entry entry{};
  bool inData = false;
  unsigned pieces = 0;
  for (int guard = 0; guard < 1000000; ++guard) {
    if (in.pos == in.size) {
      at += in.size;
      in = quen_in_buffer{archive.data() + at, std::min(cuts.Next(), archive.size() - at), 0};
    }
    const int end = at + in.size == archive.size() ? QUEN_END : QUEN_CONTINUE;
    int s;
    if (!inData) {
      s = quen_reader_next_entry(r, &in, end, &entry);
      if (s == QUEN_OK) {
        seen += std::string("|") + entry.name + ":";
        inData = entry.marker != 0xFF;
        pieces = 0;
      }
    } else {
      Bytes room(cuts.Next());
      quen_out_buffer out{room.data(), room.size(), 0};
      s = quen_reader_read(r, &out, &in, end);
      seen.append(room.begin(), room.begin() + out.pos);
      if (out.pos > 0) ++pieces;
      // An entry skipped after its first piece: its blocks on the workers are dropped.
      if (s == QUEN_STREAM_END || (skipEvery > 0 && entry.index % skipEvery == 0 && pieces > 0)) {
        inData = false;
        s = QUEN_OK;
      }
    }
    if (s == QUEN_STREAM_END || quen_is_error(s)) {
      seen += "#" + std::to_string(s);
      break;
    }
  }
  quen_reader_free(r);
  quen_decoder_free(d);
  return seen;
}

}  // namespace

// The archive reader's pushed calls give every thread count the entries and data of 0 threads,
// an entry's data read whole or dropped after its first piece with blocks still on the workers,
// and for a damaged archive the same bytes before the same error.
TEST(ThreadedStreaming, ReaderCallsGiveOneResultWhateverTheThreads) {
  const std::vector<Bytes> files = {Data(90000, 21), Data(0, 22), Data(kBlock * 4, 23),
                                    Data(7000, 24)};
  const Bytes archive = PackFiles(files, 0, 0);
  Bytes damaged = archive;
  damaged[archive.size() / 2] ^= 0x5A;
  for (const Bytes* input : {&archive, static_cast<const Bytes*>(&damaged)}) {
    for (int skipEvery : {0, 2, 1}) {
      Cuts first(31);
      const std::string want = ReadEntries(*input, 0, first, skipEvery);
      if (input == &archive) {
        EXPECT_NE(want.find("#1"), std::string::npos) << want.substr(want.size() - 20);
      }
      for (unsigned threads : {1u, 3u, 8u}) {
        Cuts cuts(31);
        EXPECT_EQ(ReadEntries(*input, threads, cuts, skipEvery), want)
            << threads << " threads, skipping every " << skipEvery;
      }
    }
  }
}
