// SPDX-License-Identifier: MIT
// The calls of quen.h that work through the caller's functions: packing files pulled from a
// source (with and without workers), reading an archive through a read function (entries, data,
// check-only decoding, offsets, damage and its detail), progress reports, the memory a context
// with workers needs, and the decoder's queue-form parameter. Only quen.h and the tests' helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quen.h"
#include "support/generate.h"
#include "support/memory_io.h"

namespace {

// Small enough that short samples span several blocks: 7000 bytes make three full blocks and one
// of 1000, while 4000 bytes end exactly on a block boundary.
constexpr uint32_t kBlock = 2000;

// A file the source hands out: its name (empty: not stored), its bytes, and how it reads.
struct SourceFile {
  // Begin turns an empty name into a null pointer, which is how a source reports a file that is
  // not to be stored.
  std::string name;
  std::string data;
  bool pipe = false;         // not to be read ahead
  // Read stops here even if data is longer, and the reference archive is cut at the same byte, so
  // what was read before the error is still expected to be stored.
  size_t errorAfter = 0;     // > 0: a read error after this many bytes
};

// A quen_source over files, recording the calls it gets.
struct Source {
  explicit Source(std::vector<SourceFile> f) : files(std::move(f)) {}
  std::vector<SourceFile> files;
  // One past the index of the file being read, as Next advances it before returning. Read
  // therefore uses current - 1 and needs at least one Next before it.
  size_t current = 0;        // files made current by next
  size_t readPos = 0;        // of the file next made current last
  std::vector<std::string> calls;  // "b0", "e0", "n1"... in order
  int stopAfterEnd = -1;     // end of this file returns 0
  bool readBeforeBegin = false;  // a pipe's bytes were read before its begin

  // The struct carries this as the callbacks' first argument, so the Source must stay at its
  // address and outlive the packing call.
  quen_source Callbacks() { return quen_source{Next, Read, Begin, End, this}; }

  // Returning 0 says there are no more files; that last call is not recorded, so calls holds one
  // "n" entry per file handed out.
  static int Next(void* o, int* atItsTurn) {
    Source& s = *static_cast<Source*>(o);
    if (s.current == s.files.size()) return 0;
    s.calls.push_back("n" + std::to_string(s.current));
    *atItsTurn = s.files[s.current].pipe ? 1 : 0;
    ++s.current;
    s.readPos = 0;
    return 1;
  }
  // Fills dst from readPos on and returns the byte count; 0 means the file has ended, which is
  // also the answer for a file that is not stored.
  static size_t Read(void* o, void* dst, size_t capacity, int* last) {
    Source& s = *static_cast<Source*>(o);
    const SourceFile& f = s.files[s.current - 1];
    if (f.name.empty()) return 0;
    // Begin logs this same label, so searching calls for it tells whether the file's turn has
    // started. For the pipe at index 3 the label is "b3".
    const std::string b = "b" + std::to_string(s.current - 1);
    if (f.pipe && std::find(s.calls.begin(), s.calls.end(), b) == s.calls.end()) {
      s.readBeforeBegin = true;
    }
    size_t end = f.errorAfter > 0 ? f.errorAfter : f.data.size();
    // The inner min keeps the unsigned subtraction from wrapping. With errorAfter 3000, readPos
    // 2000 and capacity 2000, n is 1000, and the read then stands exactly at the error.
    size_t n = std::min(capacity, end - std::min(end, s.readPos));
    f.data.copy(static_cast<char*>(dst), n, s.readPos);
    s.readPos += n;
    // The error is flagged on the call that delivers the final bytes, so those n bytes still
    // count. For other files *last is left untouched and a later return of 0 marks the end.
    if (f.errorAfter > 0 && s.readPos == f.errorAfter) *last = 1;
    return n;
  }
  // The returned pointer refers to the string inside files, so that vector must not change while
  // the name is in use.
  static const char* Begin(void* o, unsigned file) {
    Source& s = *static_cast<Source*>(o);
    s.calls.push_back("b" + std::to_string(file));
    const std::string& name = s.files[file].name;
    return name.empty() ? nullptr : name.c_str();
  }
  static int End(void* o, unsigned file) {
    Source& s = *static_cast<Source*>(o);
    s.calls.push_back("e" + std::to_string(file));
    // Returning 0 asks for the run to stop. The default of -1 matches none of the file numbers
    // used here, so the source then runs to its end.
    return static_cast<int>(file) == s.stopAfterEnd ? 0 : 1;
  }
};

// Appends and notes whether a call came on another thread than the test's.
struct ThreadedSink {
  std::string bytes;
  // Taken when the sink is constructed, so the sink has to be created on the test's own thread for
  // the comparison in Write to mean anything.
  std::thread::id caller = std::this_thread::get_id();
  bool elsewhere = false;
  static int Write(void* o, const void* b, size_t n) {
    ThreadedSink& s = *static_cast<ThreadedSink*>(o);
    // Stays true once set, so a single write from another thread is enough to be noticed after the
    // run.
    s.elsewhere = s.elsewhere || std::this_thread::get_id() != s.caller;
    return Append(&s.bytes, b, n);
  }
};

// Progress reports as "S0 W0 S1 W1 ... D0 ...".
void Record(void* o, uint64_t block, int phase) {
  // The phase number indexes this table directly, so it must be 0, 1 or 2. The vector is extended
  // without a lock, which relies on reports arriving one at a time.
  const char* tag[] = {"S", "W", "D"};
  static_cast<std::vector<std::string>*>(o)->push_back(tag[phase] + std::to_string(block));
}

struct Packed {
  int result;
  std::string archive;
  std::vector<std::string> progress;
};

// Runs one source through the pull interface with fresh contexts. count is given apart from the
// source so that a test can announce more entries than the source delivers.
Packed Pack(Source& source, unsigned threads, unsigned count) {
  quen_encoder* e = quen_encoder_create(nullptr);
  EXPECT_EQ(quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, kBlock), QUEN_OK);
  EXPECT_EQ(quen_encoder_set_param(e, QUEN_PARAM_THREADS, threads), QUEN_OK);
  Packed p;
  // The encoder keeps reporting into p.progress during the packing, so p is declared before the
  // run and the encoder is freed before p is returned.
  EXPECT_EQ(quen_encoder_set_progress(e, Record, &p.progress), QUEN_OK);
  quen_writer* w = quen_writer_create(e, count);
  const quen_source callbacks = source.Callbacks();
  p.result = quen_writer_pack(w, &callbacks, Append, &p.archive);
  quen_writer_free(w);
  quen_encoder_free(e);
  return p;
}

// The archive of files through the buffer calls of the writer, on the caller's thread.
std::string BufferArchive(const std::vector<SourceFile>& files) {
  // Builds the reference the source-driven runs are compared with: same block size, no threads
  // set, and each file handed over as one input buffer.
  quen_encoder* e = quen_encoder_create(nullptr);
  quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, kBlock);
  quen_writer* w = quen_writer_create(e, static_cast<unsigned>(files.size()));
  std::string archive, room(1 << 16, '\0');
  // Repeats a step with an emptied output buffer until it returns something other than
  // QUEN_NEED_OUTPUT. The input buffer lives outside the step, so its position carries over from
  // call to call.
  auto drain = [&](auto step) {
    int r;
    do {
      quen_out_buffer out{&room[0], room.size(), 0};
      r = step(&out);
      archive.append(room, 0, out.pos);
    } while (r == QUEN_NEED_OUTPUT);
    return r;
  };
  for (const SourceFile& f : files) {
    if (f.name.empty()) {
      EXPECT_EQ(quen_writer_add_missing(w), QUEN_OK);
      continue;
    }
    EXPECT_EQ(quen_writer_add_file(w, f.name.c_str()), QUEN_OK);
    // A file with a read error is stored as if it were only errorAfter bytes long, matching what
    // Source::Read hands out.
    const size_t size = f.errorAfter > 0 ? f.errorAfter : f.data.size();
    quen_in_buffer in{f.data.data(), size, 0};
    EXPECT_EQ(drain([&](quen_out_buffer* out) { return quen_writer_write(w, out, &in, QUEN_END); }),
              QUEN_STREAM_END);
  }
  EXPECT_EQ(drain([&](quen_out_buffer* out) { return quen_writer_finish(w, out); }), QUEN_STREAM_END);
  quen_writer_free(w);
  quen_encoder_free(e);
  return archive;
}

std::vector<SourceFile> SampleFiles() {
  // Seven entries, six of them stored. By index: 1 is missing, 2 has no data, 3 may only be read
  // at its turn, 4 breaks off at 3000 of 5000 bytes, and 5 fills exactly two blocks.
  return {{"text", gen::Text(7000, 1)},           {"", ""},
          {"empty", ""},                          {"piped", gen::Records(4500, 2), true},
          {"broken", gen::Noise(5000, 3), false, 3000}, {"exact", gen::Text(4000, 4)},
          {"tail", gen::Runs(2500, 5, 40)}};
}

TEST(ApiPack, ASourceGivesTheWritersArchiveAtEveryThreadCount) {
  const std::string expected = BufferArchive(SampleFiles());
  std::vector<std::string> progressAlone;
  // 0 has to come first: that pass fills progressAlone, which the later thread counts are compared
  // with.
  for (unsigned threads : {0u, 1u, 3u, 8u}) {
    Source s{SampleFiles()};
    Packed p = Pack(s, threads, 7);
    EXPECT_EQ(p.result, QUEN_STREAM_END) << threads;
    EXPECT_TRUE(p.archive == expected) << "threads " << threads;
    EXPECT_FALSE(s.readBeforeBegin) << threads;
    // Each file's turn comes in order, after the end of the file before.
    std::vector<std::string> turns;
    for (const std::string& c : s.calls) {
      // The "n" calls are left out because their place among the others depends on the read-ahead;
      // they are checked separately below.
      if (c[0] != 'n') turns.push_back(c);
    }
    EXPECT_EQ(turns, (std::vector<std::string>{"b0", "e0", "b1", "e1", "b2", "e2", "b3", "e3",
                                               "b4", "e4", "b5", "e5", "b6", "e6"}));
    // Alone, each file is opened at its turn; workers read ahead across the ends of files.
    const auto at = [&s](const char* call) {
      // A call that was not recorded gives the length of the list, which ranks it after each
      // recorded one.
      return std::find(s.calls.begin(), s.calls.end(), call) - s.calls.begin();
    };
    if (threads == 0) {
      EXPECT_GT(at("n1"), at("e0"));
    } else {
      EXPECT_LT(at("n1"), at("e0")) << threads;
    }
    // The same reports, in block order, whatever the thread count; "text" has four blocks.
    if (threads == 0) {
      progressAlone = p.progress;
      ASSERT_GE(p.progress.size(), 8u);
      EXPECT_EQ(std::vector<std::string>(p.progress.begin(), p.progress.begin() + 8),
                (std::vector<std::string>{"S0", "W0", "S1", "W1", "S2", "W2", "S3", "W3"}));
    }
    EXPECT_EQ(p.progress, progressAlone) << threads;
  }
}

TEST(ApiPack, StopsAndRefusalsEndTheRunWhereTheySay) {
  const std::vector<SourceFile> two = {{"a", gen::Text(3000, 6)}, {"b", gen::Text(3000, 7)}};
  const std::string whole = BufferArchive(two);
  const std::string firstOnly = BufferArchive({two[0]});
  for (unsigned threads : {0u, 2u}) {
    Source stop{two};
    // File 0's end returns 0. With workers file 1 may already have been read ahead, yet its begin
    // must still not be called.
    stop.stopAfterEnd = 0;
    Packed p = Pack(stop, threads, 2);
    EXPECT_EQ(p.result, QUEN_ERROR_STOPPED);
    // The header takes ten bytes and the last of them is the entry count, 2 in this run but 1 in
    // firstOnly. Comparing from byte 10 leaves that difference out.
    EXPECT_EQ(std::count(stop.calls.begin(), stop.calls.end(), "b1"), 0) << threads;
    // All of the first entry, the count byte apart, and nothing after it.
    EXPECT_EQ(p.archive.substr(10), firstOnly.substr(10));

    // 199 bytes is one more than a name may have. The name is only learned at the second file's
    // begin, so the first entry is already written when the run ends.
    Source tooLong{{two[0], {std::string(199, 'n'), "x"}}};
    p = Pack(tooLong, threads, 2);
    EXPECT_EQ(p.result, QUEN_ERROR_NAME_TOO_LONG);
    EXPECT_EQ(p.archive.substr(10), firstOnly.substr(10));

    // Two entries are announced but the source ends after one, so the run cannot be completed.
    Source few{{two[0]}};
    EXPECT_EQ(Pack(few, threads, 2).result, QUEN_ERROR_STAGE);

    // The same files without a stop give the full archive. A new Source is needed because current
    // and calls are used up by a run.
    Source fine{two};
    Packed ok = Pack(fine, threads, 2);
    EXPECT_EQ(ok.result, QUEN_STREAM_END);
    EXPECT_TRUE(ok.archive == whole);
  }
}

TEST(ApiPack, AWriteThatFailsStopsTheRunAndNullArgumentsAreRefused) {
  quen_encoder* e = quen_encoder_create(nullptr);
  quen_writer* w = quen_writer_create(e, 2);
  Source s{{{"a", gen::Text(3000, 8)}, {"b", "b"}}};
  const quen_source callbacks = s.Callbacks();
  int writes = 0;
  // Counts its calls through o and asks to stop from the second one on. It captures nothing, so it
  // converts to the plain function pointer the call expects.
  auto refuse = [](void* o, const void*, size_t) { return ++*static_cast<int*>(o) >= 2 ? 1 : 0; };
  EXPECT_EQ(quen_writer_pack(w, &callbacks, refuse, &writes), QUEN_ERROR_STOPPED);
  EXPECT_EQ(writes, 2);  // nothing is handed over once a write said stop
  EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "b1"), 0);
  // A copy with one callback removed. The writer has already been stopped here, yet bad arguments
  // are still reported as QUEN_ERROR_PARAMETER.
  quen_source broken = callbacks;
  broken.read = nullptr;
  EXPECT_EQ(quen_writer_pack(w, &broken, Append, nullptr), QUEN_ERROR_PARAMETER);
  EXPECT_EQ(quen_writer_pack(w, nullptr, Append, nullptr), QUEN_ERROR_PARAMETER);
  EXPECT_EQ(quen_writer_pack(nullptr, &callbacks, Append, nullptr), QUEN_ERROR_PARAMETER);
  quen_writer_free(w);
  // Workers count against the memory limit; alone the context fits it.
  quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, kBlock);
  // The limit is exactly what a context without workers needs, so the two workers set next push it
  // over, and going back to 0 makes it fit again.
  quen_encoder_set_param(e, QUEN_PARAM_MEMORY_LIMIT, quen_encoder_memory(kBlock));
  quen_encoder_set_param(e, QUEN_PARAM_THREADS, 2);
  EXPECT_EQ(quen_encoder_prepare(e), QUEN_ERROR_MEMORY_LIMIT);
  quen_encoder_set_param(e, QUEN_PARAM_THREADS, 0);
  EXPECT_EQ(quen_encoder_prepare(e), QUEN_OK);
  EXPECT_EQ(quen_encoder_set_param(e, QUEN_PARAM_THREADS, QUEN_MAX_THREADS + 1), QUEN_ERROR_PARAMETER);
  quen_encoder_free(e);
}

TEST(ApiMemory, WorkersAddTheSameFigureEach) {
  for (uint32_t size : {1u, kBlock, QUEN_DEFAULT_BLOCK_SIZE}) {
    EXPECT_EQ(quen_encoder_memory_threads(size, 0), quen_encoder_memory(size));
    EXPECT_EQ(quen_decoder_memory_threads(size, 0), quen_decoder_memory(size));
    // The first worker's figure bounds every later one's, which all cost the same.
    const size_t alone = quen_encoder_memory(size);
    // The first worker's share may be larger than a later one's, so it is measured apart from
    // next, the step from one worker to two.
    const size_t first = quen_encoder_memory_threads(size, 1) - alone;
    const size_t next = quen_encoder_memory_threads(size, 2) - quen_encoder_memory_threads(size, 1);
    EXPECT_GT(next, static_cast<size_t>(size));
    EXPECT_LE(next, first);
    // Five workers are the first one plus four further ones of equal cost, which checks that the
    // figure grows linearly after the first.
    EXPECT_EQ(quen_encoder_memory_threads(size, 5), alone + first + 4 * next);
    EXPECT_GT(quen_decoder_memory_threads(size, 1), quen_decoder_memory(size) + size);
  }
  // A size of 0, a block size above the maximum or too many threads gives the figure 0 rather than
  // an error code.
  EXPECT_EQ(quen_encoder_memory_threads(0, 1), 0u);
  EXPECT_EQ(quen_decoder_memory_threads(QUEN_MAX_BLOCK_SIZE + 1, 0), 0u);
  EXPECT_EQ(quen_encoder_memory_threads(kBlock, QUEN_MAX_THREADS + 1), 0u);
}

// Figures past what a size_t counts (the largest blocks with many workers on a 32-bit processor)
// are SIZE_MAX, never a wrapped smaller number, so that a memory limit still refuses them.
TEST(ApiMemory, FiguresBeyondTheAddressSpaceDoNotWrap) {
  const uint32_t size = QUEN_MAX_BLOCK_SIZE;
  for (auto figure : {quen_encoder_memory_threads, quen_decoder_memory_threads}) {
    size_t last = 0;
    for (unsigned threads : {0u, 1u, 2u, 8u, 64u, 1024u}) {
      EXPECT_GE(figure(size, threads), last) << threads;
      last = figure(size, threads);
    }
    EXPECT_GE(uint64_t{last}, std::min<uint64_t>(SIZE_MAX, uint64_t{1024} * size));
  }
  quen_encoder* e = quen_encoder_create(nullptr);
  quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, size);
  quen_encoder_set_param(e, QUEN_PARAM_THREADS, 64);
  quen_encoder_set_param(e, QUEN_PARAM_MEMORY_LIMIT, uint64_t{1} << 31);
  EXPECT_EQ(quen_encoder_prepare(e), QUEN_ERROR_MEMORY_LIMIT);
  quen_encoder_free(e);
}

// ---- Reading through a read function --------------------------------------------------------

// The archive's bytes in chunks of at most chunk bytes.
struct Chunked {
  // Not owned: the archive string must outlive the reader that pulls from it.
  const std::string* bytes;
  size_t chunk;
  size_t pos = 0;
  static size_t Read(void* o, void* dst, size_t capacity) {
    Chunked& c = *static_cast<Chunked*>(o);
    // The smallest of chunk, room and rest. With chunk 13 and 30 bytes, the calls return 13, 13, 4
    // and then 0, which marks the end of the source.
    size_t n = std::min({c.chunk, capacity, c.bytes->size() - c.pos});
    c.bytes->copy(static_cast<char*>(dst), n, c.pos);
    c.pos += n;
    return n;
  }
};

struct Pulled {
  std::vector<quen_entry> entries;
  std::vector<std::string> data;
  // Filled only for entries whose data was pulled, so its indices run behind those of entries once
  // a missing entry has been passed.
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // each entry's start and end offsets
  std::vector<std::string> progress;
  bool writesElsewhere = false;  // some write came on another thread
  int result = QUEN_OK;
  quen_entry last{};
  quen_error_detail detail{};
  uint64_t trailing = 0;  // with QUEN_ERROR_TRAILING_BYTES: held bytes and the rest
};

// flags per entry: 0, QUEN_PULL_CHECK_ONLY, or 2 for not pulled at all.
Pulled PullArchive(const std::string& archive, size_t chunk, unsigned threads, unsigned flags = 0) {
  // Walks a whole archive through the pull calls and gathers what each test compares. p.result
  // stays QUEN_OK while the walk goes on; the first other outcome is kept and ends it.
  quen_decoder* d = quen_decoder_create(nullptr);
  quen_reader* r = quen_reader_create(d);
  Chunked source{&archive, chunk};
  Pulled p;
  EXPECT_EQ(quen_reader_set_source(r, Chunked::Read, &source), QUEN_OK);
  uint32_t blockSize = 0;
  // The header is pulled on its own, and the thread count and progress function are set after it
  // but before the first entry. If it fails, the loop below is skipped and no entries are listed.
  p.result = quen_reader_pull_header(r, &blockSize);
  if (p.result == QUEN_OK) {
    EXPECT_EQ(quen_decoder_set_param(d, QUEN_PARAM_THREADS, threads), QUEN_OK);
    EXPECT_EQ(quen_decoder_set_progress(d, Record, &p.progress), QUEN_OK);
  }
  while (p.result == QUEN_OK) {
    quen_entry e{};
    int code = quen_reader_pull_entry(r, &e);
    // This covers the regular end as well as errors. The entry is kept because for an incomplete
    // archive or an unended name it still tells which entry was reached.
    if (code != QUEN_OK) {
      p.result = code;
      p.last = e;
      break;
    }
    p.entries.push_back(e);
    // Each entry gets a string, even one that is missing or skipped, so data[i] belongs to
    // entries[i].
    p.data.emplace_back();
    // With flags 2 the stored data is left unread, and the next pull of an entry has to get past
    // it by itself.
    if (e.marker == 0xFF || flags == 2) continue;
    uint64_t start = 0, end = 0;
    ThreadedSink sink;
    code = quen_reader_pull_data(r, ThreadedSink::Write, &sink, flags);
    // Copied before the code is looked at, so the blocks written ahead of any damage remain
    // available to the test.
    p.data.back() = sink.bytes;
    p.writesElsewhere = p.writesElsewhere || sink.elsewhere;
    EXPECT_EQ(quen_reader_position(r, &start, &end), QUEN_OK);
    p.spans.emplace_back(start, end);
    // QUEN_STREAM_END here ends just this entry's data, so it is not stored as the result and the
    // loop goes on to the next entry.
    if (code != QUEN_STREAM_END) p.result = code;
  }
  quen_decoder_error_detail(d, &p.detail);
  if (p.result == QUEN_ERROR_TRAILING_BYTES) {
    const void* held = nullptr;
    size_t size = 0;
    EXPECT_EQ(quen_reader_unused(r, &held, &size), QUEN_OK);
    // What the reader already took but did not use, plus what the source never handed over. The
    // sum does not depend on how far the reader read ahead.
    p.trailing = size + (archive.size() - source.pos);
  }
  quen_reader_free(r);
  quen_decoder_free(d);
  return p;
}

TEST(ApiPull, EntriesDataAndOffsetsInAnyChunking) {
  const std::vector<SourceFile> files = SampleFiles();
  const std::string archive = BufferArchive(files);
  for (unsigned threads : {0u, 1u}) {
    for (size_t chunk : {size_t{1}, size_t{13}, size_t{65536}}) {
      Pulled p = PullArchive(archive, chunk, threads);
      ASSERT_EQ(p.result, QUEN_STREAM_END) << threads << " " << chunk;
      ASSERT_EQ(p.entries.size(), files.size());
      EXPECT_FALSE(p.writesElsewhere);  // workers walk; every write comes on the caller's thread
      size_t stored = 0;
      for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_STREQ(p.entries[i].name, files[i].name.c_str());
        if (files[i].name.empty()) continue;
        const size_t size = files[i].errorAfter > 0 ? files[i].errorAfter : files[i].data.size();
        EXPECT_TRUE(p.data[i] == files[i].data.substr(0, size)) << i;
        ++stored;
      }
      // Each stored entry's span holds its marker and name; the last one ends the archive.
      ASSERT_EQ(p.spans.size(), stored);
      EXPECT_EQ(p.spans[0].first, 10u);
      EXPECT_EQ(p.spans[1].first, p.spans[0].second + 1);  // the missing entry's byte between
      EXPECT_EQ(p.spans[2].first, p.spans[1].second);
      EXPECT_EQ(p.spans.back().second, archive.size());
      // "text" has four blocks, "empty" none, then "piped" three.
      ASSERT_GE(p.progress.size(), 5u);
      EXPECT_EQ(std::vector<std::string>(p.progress.begin(), p.progress.begin() + 5),
                (std::vector<std::string>{"D0", "D1", "D2", "D3", "D0"}));
    }
  }
}

TEST(ApiPull, CheckOnlyAndUnpulledEntriesStillFindTheNextOne) {
  const std::string archive = BufferArchive(SampleFiles());
  for (unsigned flags : {unsigned{QUEN_PULL_CHECK_ONLY}, 2u}) {
    Pulled p = PullArchive(archive, 4096, 1, flags);
    EXPECT_EQ(p.result, QUEN_STREAM_END);
    EXPECT_EQ(p.entries.size(), SampleFiles().size());
    for (const std::string& data : p.data) EXPECT_EQ(data, "");
  }
  quen_decoder* d = quen_decoder_create(nullptr);
  quen_reader* r = quen_reader_create(d);
  // The null argument is reported although no source has been set either, so the argument check
  // comes before the check of the call order.
  EXPECT_EQ(quen_reader_pull_entry(r, nullptr), QUEN_ERROR_PARAMETER);
  quen_entry e;
  EXPECT_EQ(quen_reader_pull_entry(r, &e), QUEN_ERROR_STAGE);  // no source
  EXPECT_EQ(quen_reader_position(r, nullptr, nullptr), QUEN_ERROR_STAGE);
  Chunked source{&archive, 100};
  ASSERT_EQ(quen_reader_set_source(r, Chunked::Read, &source), QUEN_OK);
  EXPECT_EQ(quen_reader_set_source(r, Chunked::Read, &source), QUEN_ERROR_STAGE);
  quen_in_buffer in{archive.data(), archive.size(), 0};
  EXPECT_EQ(quen_reader_next_entry(r, &in, QUEN_END, &e), QUEN_ERROR_STAGE);  // it pulls now
  EXPECT_EQ(quen_reader_pull_data(r, Append, nullptr, 0), QUEN_ERROR_STAGE);  // no entry yet
  // No entry is open at this point, but a null write function and an unknown flag still give the
  // parameter error instead of the stage error.
  EXPECT_EQ(quen_reader_pull_data(r, nullptr, nullptr, 0), QUEN_ERROR_PARAMETER);
  EXPECT_EQ(quen_reader_pull_data(r, Append, nullptr, 4), QUEN_ERROR_PARAMETER);
  quen_reader_free(r);
  quen_decoder_free(d);
}

TEST(ApiPull, AnArchiveThatEndsEarlyOrRunsOnSaysWhere) {
  const std::string archive = BufferArchive({{"a", gen::Text(3000, 9)}, {"", ""}});
  struct Case {
    std::string bytes;
    int result;
    unsigned index;  // of the entry the result names
  };
  // Ten header bytes, the marker, then "a" and its terminating zero: the coded stream starts at
  // offset 13.
  const size_t nameEnd = 10 + 1 + 2;
  // The cuts move through the layout: 8 bytes end inside the block size, 9 lack the count, 10 end
  // before entry 1, 12 lack the name's zero, and 33 end inside the stream. Dropping the last byte
  // removes the missing entry's marker.
  const std::vector<Case> cases = {
      {"!quel" + archive.substr(5), QUEN_ERROR_SIGNATURE, 0},
      {archive.substr(0, 8), QUEN_ERROR_BLOCK_SIZE, 0},
      {archive.substr(0, 9), QUEN_ERROR_INCOMPLETE, 0},
      {archive.substr(0, 10), QUEN_ERROR_INCOMPLETE, 1},
      {archive.substr(0, 12), QUEN_ERROR_NAME_UNENDED, 1},
      {archive.substr(0, nameEnd + 20), QUEN_ERROR_TRUNCATED, 1},
      {archive.substr(0, archive.size() - 1), QUEN_ERROR_INCOMPLETE, 2},
      {archive + std::string(70000, 'x'), QUEN_ERROR_TRAILING_BYTES, 0},
  };
  for (const Case& c : cases) {
    for (unsigned threads : {0u, 1u}) {
      // With chunks of 5000 bytes the 70000 trailing ones cannot arrive in one read, so part of
      // them is still in the source when the reader reports them.
      Pulled p = PullArchive(c.bytes, 5000, threads);
      EXPECT_EQ(p.result, c.result) << c.bytes.size() << " threads " << threads;
      if (c.result == QUEN_ERROR_INCOMPLETE || c.result == QUEN_ERROR_NAME_UNENDED) {
        EXPECT_EQ(p.last.index, c.index) << c.bytes.size();
      }
      if (c.result == QUEN_ERROR_TRUNCATED) {
        EXPECT_EQ(p.detail.damage, QUEN_DAMAGE_TRUNCATED);
        EXPECT_STREQ(quen_damage_message(p.detail.damage), "the archive ends inside a coded stream");
      }
      if (c.result == QUEN_ERROR_TRAILING_BYTES) {
        EXPECT_EQ(p.trailing, 70000u);
      }
    }
  }
}

TEST(ApiPull, DamageIsFoundAtTheSameBlockWithOrWithoutAWorker) {
  const std::string data = gen::Text(12000, 10);
  const std::string archive = BufferArchive({{"t", data}});
  // A fixed seed makes each run damage the same bits, so a failure can be repeated from the
  // printed offset.
  Rng rng(11);
  int damaged = 0;
  for (int flip = 0; flip < 60; ++flip) {
    std::string bad = archive;
    // Starts behind the header, the marker and the name "t" with its zero, so the single entry is
    // still found and only its stream is hit.
    const size_t at = 13 + rng.Below(static_cast<uint32_t>(archive.size() - 13));
    // Exclusive or with one set bit always changes the byte, so no round tests an undamaged
    // archive.
    bad[at] = static_cast<char>(bad[at] ^ (1 << rng.Below(8)));
    Pulled alone = PullArchive(bad, 4096, 0);
    Pulled walker = PullArchive(bad, 4096, 1);
    EXPECT_EQ(alone.result, walker.result) << at;
    EXPECT_EQ(alone.detail.damage, walker.detail.damage) << at;
    ASSERT_EQ(alone.data.size(), 1u);
    ASSERT_EQ(walker.data.size(), 1u);
    EXPECT_TRUE(alone.data[0] == walker.data[0]) << at;
    // What was written before the damage is the file's start, in whole blocks.
    EXPECT_EQ(alone.data[0], data.substr(0, alone.data[0].size())) << at;
    // 12000 bytes are six full blocks, so this also holds when the whole file was written.
    EXPECT_EQ(alone.data[0].size() % kBlock, 0u) << at;
    // A flipped bit may end in another result, so only this code is counted, and more than 20 of
    // the 60 rounds must give it.
    if (alone.result == QUEN_ERROR_DAMAGED) {
      ++damaged;
      EXPECT_GE(alone.detail.damage, QUEN_DAMAGE_BLOCK_LENGTH);
      EXPECT_STRNE(quen_damage_message(alone.detail.damage), "unknown error");
    }
  }
  EXPECT_GT(damaged, 20);
  // A header block size below the stream's blocks: the first block's length is too long.
  std::string small = archive;
  // The block size is stored from byte 5 with its low byte first: 2000 is D0 07, and E8 03 makes
  // it 1000. The two higher bytes are already zero.
  small[5] = static_cast<char>(0xE8);  // 1000
  small[6] = 0x03;
  Pulled p = PullArchive(small, 4096, 0);
  EXPECT_EQ(p.result, QUEN_ERROR_DAMAGED);
  EXPECT_EQ(p.detail.damage, QUEN_DAMAGE_BLOCK_LENGTH);
  EXPECT_STREQ(quen_damage_message(p.detail.damage), "a block length above the block size");
  EXPECT_EQ(p.detail.condition, nullptr);
}

TEST(ApiPull, BothQueueFormsDecodeTheSameAndTheParameterIsChecked) {
  const std::string data = gen::CopiesAtDistance(20000, 300, 40, 90, 12);
  const std::string archive = BufferArchive({{"c", data}});
  for (int wide : {0, 1}) {
    quen_decoder* d = quen_decoder_create(nullptr);
    EXPECT_EQ(quen_decoder_set_param(d, QUEN_PARAM_WIDE_QUEUE, static_cast<uint64_t>(wide)), QUEN_OK);
    // Neither accepted value, so a get that left the variable alone would fail the comparison
    // below.
    uint64_t value = 9;
    EXPECT_EQ(quen_decoder_get_param(d, QUEN_PARAM_WIDE_QUEUE, &value), QUEN_OK);
    EXPECT_EQ(value, static_cast<uint64_t>(wide));
    quen_reader* r = quen_reader_create(d);
    Chunked source{&archive, 1 << 20};
    quen_reader_set_source(r, Chunked::Read, &source);
    quen_entry e;
    ASSERT_EQ(quen_reader_pull_entry(r, &e), QUEN_OK);
    std::string out;
    EXPECT_EQ(quen_reader_pull_data(r, Append, &out, 0), QUEN_STREAM_END);
    EXPECT_TRUE(out == data);
    quen_reader_free(r);
    quen_decoder_free(d);
  }
  quen_decoder* d = quen_decoder_create(nullptr);
  // Only 0 and 1 are tried as valid above; 2 must be refused, and an encoder refuses the parameter
  // even with the value 1.
  EXPECT_EQ(quen_decoder_set_param(d, QUEN_PARAM_WIDE_QUEUE, 2), QUEN_ERROR_PARAMETER);
  quen_decoder_free(d);
  quen_encoder* e = quen_encoder_create(nullptr);
  EXPECT_EQ(quen_encoder_set_param(e, QUEN_PARAM_WIDE_QUEUE, 1), QUEN_ERROR_PARAMETER);
  quen_encoder_free(e);
}

TEST(ApiMessages, DamageTextsAndTheSignature) {
  // One past the chain code and -1 lie outside the known codes on either side, and both must fall
  // back to the general text.
  const std::vector<std::pair<int, const char*>> texts = {
      {QUEN_DAMAGE_NONE, "no error"},
      {QUEN_DAMAGE_TRUNCATED, "the archive ends inside a coded stream"},
      {QUEN_DAMAGE_CHAIN, "a block whose rows do not form one chain"},
      {QUEN_DAMAGE_CHAIN + 1, "unknown error"},
      {-1, "unknown error"},
  };
  for (const auto& t : texts) EXPECT_STREQ(quen_damage_message(t.first), t.second) << t.first;
  // Five matching bytes are enough and what follows is ignored; four bytes, a different fifth byte
  // or no data at all give 0.
  EXPECT_EQ(quen_is_archive("!quen", 5), 1);
  EXPECT_EQ(quen_is_archive("!quenXYZ", 8), 1);
  EXPECT_EQ(quen_is_archive("!que", 4), 0);
  EXPECT_EQ(quen_is_archive("!quem", 5), 0);
  EXPECT_EQ(quen_is_archive(nullptr, 0), 0);
  EXPECT_STREQ(quen_error_message(QUEN_ERROR_STOPPED), "stopped by a callback");
}

}  // namespace
