// SPDX-License-Identifier: MIT
// The byte progress reports: beside every block report they give the stream's bytes read and
// written so far, for one-shot, streamed and archive calls, with and without workers, on the
// caller's thread; the block-index reports go on unchanged beside them. Only quen.h and the
// tests' generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "quen.h"
#include "support/generate.h"
#include "support/memory_io.h"

namespace {

constexpr uint32_t kBlock = 4096;

struct Report {
  uint64_t block;
  int phase;
  uint64_t read;
  uint64_t written;
};

struct Log {
  std::vector<Report> bytes;
  std::vector<std::pair<uint64_t, int>> marks;  // from the block-index function
  bool elsewhere = false;                       // a report came on another thread
  std::thread::id caller = std::this_thread::get_id();
  static void Bytes(void* o, uint64_t block, int phase, uint64_t read, uint64_t written) {
    Log& log = *static_cast<Log*>(o);
    log.bytes.push_back(Report{block, phase, read, written});
    if (std::this_thread::get_id() != log.caller) log.elsewhere = true;
  }
  static void Mark(void* o, uint64_t block, int phase) {
    static_cast<Log*>(o)->marks.emplace_back(block, phase);
  }
  // The reports of one stream each, split where the block index starts again.
  std::vector<std::vector<Report>> Streams() const {
    std::vector<std::vector<Report>> out;
    for (const Report& r : bytes) {
      if (out.empty() || (r.block == 0 && r.phase != QUEN_PHASE_SORTED &&
                          !out.back().empty() && out.back().back().block != 0)) {
        out.emplace_back();
      }
      out.back().push_back(r);
    }
    return out;
  }
};

// The file bytes through block k of a file of size bytes.
uint64_t Through(uint64_t k, uint64_t size) { return std::min<uint64_t>((k + 1) * kBlock, size); }

// Packing: read is the file's bytes through the block; written grows, stays within the coded
// size, and is under way by the second block (the first block's bytes count while the coder
// still holds them). reported: the stream's final coded size.
// With workers a stream coded ahead of its turn may show fewer written bytes (up to 64 KiB, more
// than these small streams hold) until its last block, so only the last report must count some.
void CheckPacking(const std::vector<Report>& s, uint64_t size, uint64_t coded, bool workers) {
  ASSERT_FALSE(s.empty());
  uint64_t written = 0;
  for (const Report& r : s) {
    EXPECT_EQ(r.read, Through(r.block, size)) << "block " << r.block;
    EXPECT_GE(r.written, written) << "block " << r.block;
    EXPECT_LE(r.written, coded);
    if (r.block >= 1 && (!workers || &r == &s.back())) {
      EXPECT_GT(r.written, 0u) << "block " << r.block;
    }
    written = r.written;
  }
}

// Unpacking: written is the decoded bytes through the block; read grows and stays within the
// coded size and the four bytes the coder reads ahead.
void CheckUnpacking(const std::vector<Report>& s, uint64_t size, uint64_t coded) {
  ASSERT_EQ(s.size(), (size + kBlock - 1) / kBlock);
  uint64_t read = 0;
  for (const Report& r : s) {
    EXPECT_EQ(r.phase, QUEN_PHASE_DECODED);
    EXPECT_EQ(r.written, Through(r.block, size)) << "block " << r.block;
    EXPECT_GE(r.read, read) << "block " << r.block;
    EXPECT_GT(r.read, 0u);
    EXPECT_LE(r.read, coded + 4);
    read = r.read;
  }
  // By the last block's report every block's coded bytes are read, but for the end's few.
  EXPECT_GE(s.back().read + 16, coded);
}

const std::string kFileA = gen::Text(5 * kBlock + 321, 11);
const std::string kFileB = gen::Noise(3 * kBlock + 100, 12);

std::string EncodeOnce(const std::string& data, Log* log) {
  quen_encoder* e = quen_encoder_create(nullptr);
  EXPECT_EQ(quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, kBlock), QUEN_OK);
  if (log != nullptr) {
    EXPECT_EQ(quen_encoder_set_progress(e, Log::Mark, log), QUEN_OK);
    EXPECT_EQ(quen_encoder_set_progress_bytes(e, Log::Bytes, log), QUEN_OK);
  }
  std::string out(quen_encode_bound(data.size(), kBlock), '\0');
  size_t size = 0;
  EXPECT_EQ(quen_encode(e, &out[0], out.size(), &size, data.data(), data.size()), QUEN_OK);
  quen_encoder_free(e);
  out.resize(size);
  return out;
}

TEST(ApiProgressBytes, OneShotCallsCountBothSidesOfTheStream) {
  Log pack;
  const std::string coded = EncodeOnce(kFileA, &pack);
  CheckPacking(pack.bytes, kFileA.size(), coded.size(), false);
  // The block-index reports are the same calls, one for one.
  ASSERT_EQ(pack.marks.size(), pack.bytes.size());
  for (size_t i = 0; i < pack.marks.size(); ++i) {
    EXPECT_EQ(pack.marks[i].first, pack.bytes[i].block);
    EXPECT_EQ(pack.marks[i].second, pack.bytes[i].phase);
  }
  Log unpack;
  quen_decoder* d = quen_decoder_create(nullptr);
  ASSERT_EQ(quen_decoder_set_param(d, QUEN_PARAM_BLOCK_SIZE, kBlock), QUEN_OK);
  ASSERT_EQ(quen_decoder_set_progress_bytes(d, Log::Bytes, &unpack), QUEN_OK);
  std::string out(kFileA.size(), '\0');
  size_t size = 0;
  // Twice: the counts start again with each stream.
  for (int round = 0; round < 2; ++round) {
    unpack.bytes.clear();
    ASSERT_EQ(quen_decode(d, &out[0], out.size(), &size, coded.data(), coded.size(), nullptr),
              QUEN_OK);
    CheckUnpacking(unpack.bytes, kFileA.size(), coded.size());
  }
  EXPECT_TRUE(unpack.marks.empty());
  quen_decoder_free(d);
}

TEST(ApiProgressBytes, StreamedDecodingInSmallPiecesCountsTheSame) {
  const std::string coded = EncodeOnce(kFileA, nullptr);
  Log log;
  quen_decoder* d = quen_decoder_create(nullptr);
  ASSERT_EQ(quen_decoder_set_param(d, QUEN_PARAM_BLOCK_SIZE, kBlock), QUEN_OK);
  ASSERT_EQ(quen_decoder_set_progress_bytes(d, Log::Bytes, &log), QUEN_OK);
  char room[777];
  int r = QUEN_OK;
  for (size_t at = 0; r != QUEN_STREAM_END && !quen_is_error(r);) {
    const size_t n = std::min<size_t>(1000, coded.size() - at);
    quen_in_buffer in{coded.data() + at, n, 0};
    do {
      quen_out_buffer out{room, sizeof room, 0};
      r = quen_decode_stream(d, &out, &in, at + n == coded.size() ? QUEN_END : QUEN_CONTINUE);
    } while (r == QUEN_OK || r == QUEN_NEED_OUTPUT);
    at += in.pos;
  }
  ASSERT_EQ(r, QUEN_STREAM_END);
  CheckUnpacking(log.bytes, kFileA.size(), coded.size());
  quen_decoder_free(d);
}

// A source of two files (one of several blocks, one of noise) for quen_writer_pack.
struct TwoFiles {
  const std::string* files[2] = {&kFileA, &kFileB};
  size_t current = 0, pos = 0;
  static int Next(void* o, int*) {
    TwoFiles& t = *static_cast<TwoFiles*>(o);
    if (t.current == 2) return 0;
    ++t.current;
    t.pos = 0;
    return 1;
  }
  static size_t Read(void* o, void* dst, size_t capacity, int*) {
    TwoFiles& t = *static_cast<TwoFiles*>(o);
    const std::string& f = *t.files[t.current - 1];
    const size_t n = std::min(capacity, f.size() - t.pos);
    f.copy(static_cast<char*>(dst), n, t.pos);
    t.pos += n;
    return n;
  }
  static const char* Begin(void*, unsigned file) { return file == 0 ? "a" : "b"; }
  static int End(void*, unsigned) { return 1; }
};


TEST(ApiProgressBytes, ArchivesCountEachStreamWithAndWithoutWorkers) {
  const uint64_t codedA = EncodeOnce(kFileA, nullptr).size();
  const uint64_t codedB = EncodeOnce(kFileB, nullptr).size();
  for (unsigned threads : {0u, 2u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    Log pack;
    quen_encoder* e = quen_encoder_create(nullptr);
    ASSERT_EQ(quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, kBlock), QUEN_OK);
    ASSERT_EQ(quen_encoder_set_param(e, QUEN_PARAM_THREADS, threads), QUEN_OK);
    ASSERT_EQ(quen_encoder_set_progress_bytes(e, Log::Bytes, &pack), QUEN_OK);
    quen_writer* w = quen_writer_create(e, 2);
    TwoFiles files;
    const quen_source source{TwoFiles::Next, TwoFiles::Read, TwoFiles::Begin, TwoFiles::End,
                             &files};
    std::string archive;
    ASSERT_EQ(quen_writer_pack(w, &source, Append, &archive), QUEN_STREAM_END);
    quen_writer_free(w);
    quen_encoder_free(e);
    EXPECT_FALSE(pack.elsewhere);
    std::vector<std::vector<Report>> packed = pack.Streams();
    ASSERT_EQ(packed.size(), 2u);
    CheckPacking(packed[0], kFileA.size(), codedA, threads > 0);
    CheckPacking(packed[1], kFileB.size(), codedB, threads > 0);

    Log unpack;
    quen_decoder* d = quen_decoder_create(nullptr);
    quen_reader* r = quen_reader_create(d);
    Cursor cursor{&archive};
    ASSERT_EQ(quen_reader_set_source(r, Cursor::Read, &cursor), QUEN_OK);
    ASSERT_EQ(quen_reader_pull_header(r, nullptr), QUEN_OK);
    ASSERT_EQ(quen_decoder_set_param(d, QUEN_PARAM_THREADS, threads), QUEN_OK);
    ASSERT_EQ(quen_decoder_set_progress_bytes(d, Log::Bytes, &unpack), QUEN_OK);
    quen_entry entry{};
    std::vector<std::vector<Report>> unpacked;
    while (quen_reader_pull_entry(r, &entry) == QUEN_OK) {
      unpack.bytes.clear();
      ASSERT_EQ(quen_reader_pull_data(r, Drop, nullptr, 0), QUEN_STREAM_END);
      unpacked.push_back(unpack.bytes);
    }
    quen_reader_free(r);
    quen_decoder_free(d);
    EXPECT_FALSE(unpack.elsewhere);
    ASSERT_EQ(unpacked.size(), 2u);
    CheckUnpacking(unpacked[0], kFileA.size(), codedA);
    CheckUnpacking(unpacked[1], kFileB.size(), codedB);
  }
}

TEST(ApiProgressBytes, SettersRefuseAStreamInProgress) {
  quen_encoder* e = quen_encoder_create(nullptr);
  Log log;
  EXPECT_EQ(quen_encoder_set_progress_bytes(nullptr, Log::Bytes, &log), QUEN_ERROR_PARAMETER);
  EXPECT_EQ(quen_decoder_set_progress_bytes(nullptr, Log::Bytes, &log), QUEN_ERROR_PARAMETER);
  char room[64];
  quen_out_buffer out{room, sizeof room, 0};
  quen_in_buffer in{"abc", 3, 0};
  ASSERT_EQ(quen_encode_stream(e, &out, &in, QUEN_CONTINUE), QUEN_OK);
  EXPECT_EQ(quen_encoder_set_progress_bytes(e, Log::Bytes, &log), QUEN_ERROR_STAGE);
  quen_encoder_free(e);
}

}  // namespace
