// SPDX-License-Identifier: MIT
// The codec under quen.h with a broken invariant planted in its contexts: the call returns
// QUEN_ERROR_INTERNAL, keeps it until a reset, and codes soundly after the reset. And contexts
// of the public API used by two threads at once give each thread the bytes it gets alone. The
// buffer-streaming calls take the workers the threads parameter asks for.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "coder/distance.h"
#include "lib/api.h"
#include "lib/parallel.h"
#include "lib/stream_codec.h"
#include "quen.h"
#include "support/generate.h"
#include "support/memory_io.h"
#include "support/quen_child.h"

namespace {

const InternalCheck kPlanted{"planted", "Test", __FILE__, __LINE__};

TEST(ApiInternal, ABrokenInvariantIsAnErrorUntilReset) {
  const std::string data = gen::Text(5000, 3);
  StreamEncoder e;
  e.blockSize = 2000;
  std::vector<uint8_t> room(quen_encode_bound(data.size(), 2000));
  quen_in_buffer none{nullptr, 0, 0}, in{data.data(), data.size(), 0};
  quen_out_buffer out{room.data(), room.size(), 0};
  ASSERT_EQ(EncodeStream(e, out, none, false), QUEN_OK);  // the context exists, nothing coded
  e.context->block.sorter->failure = &kPlanted;            // the sort reports a broken check
  EXPECT_EQ(EncodeStream(e, out, in, true), QUEN_ERROR_INTERNAL);
  EXPECT_EQ(EncodeStream(e, out, in, true), QUEN_ERROR_INTERNAL);
  e.context->block.sorter->failure = nullptr;
  ResetEncoder(e);
  in.pos = 0;
  out.pos = 0;
  ASSERT_EQ(EncodeStream(e, out, in, true), QUEN_STREAM_END);
  const std::vector<uint8_t> coded(room.begin(), room.begin() + out.pos);

  StreamDecoder d;
  d.blockSize = 2000;
  ASSERT_EQ(PrepareDecoder(d, 2000), QUEN_OK);
  d.context->block.models.failure = &kPlanted;  // the distance decoder reports a broken check
  std::vector<uint8_t> decoded(data.size());
  quen_in_buffer cin{coded.data(), coded.size(), 0};
  quen_out_buffer dout{decoded.data(), decoded.size(), 0};
  EXPECT_EQ(DecodeStream(d, dout, cin, true), QUEN_ERROR_INTERNAL);
  d.context->block.models.failure = nullptr;
  ResetDecoder(d);
  cin.pos = 0;
  EXPECT_EQ(DecodeStream(d, dout, cin, true), QUEN_STREAM_END);
  EXPECT_EQ(std::string(decoded.begin(), decoded.end()), data);
  ReleaseEncoder(e);
  ReleaseDecoder(d);
}

int AppendTo(void* o, const void* bytes, size_t n) {
  static_cast<std::string*>(o)->append(static_cast<const char*>(bytes), n);
  return 0;
}

// One file of data through the pull calls: the writer's source and the reader's read function.
struct OneFile {
  const std::string* data;
  size_t pos = 0;
  bool given = false;
};

// A broken invariant planted in a handle's context comes back as QUEN_ERROR_INTERNAL from the
// calls with callbacks, with the check's text and place in the context's error detail.
TEST(ApiInternal, TheErrorDetailNamesTheBrokenCheck) {
  const std::string data = gen::Text(5000, 4);
  OneFile file{&data};
  quen_source source{
      [](void* o, int*) {
        OneFile& f = *static_cast<OneFile*>(o);
        const bool first = !f.given;
        f.given = true;
        return first ? 1 : 0;
      },
      [](void* o, void* dst, size_t capacity, int*) {
        OneFile& f = *static_cast<OneFile*>(o);
        size_t n = f.data->copy(static_cast<char*>(dst), capacity, f.pos);
        f.pos += n;
        return n;
      },
      [](void*, unsigned) { return "f"; }, [](void*, unsigned) { return 1; }, &file};
  // (With workers the blocks are coded in the workers' states, out of reach here.)
  {
    quen_encoder* e = quen_encoder_create(nullptr);
    quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, 2000);
    quen_error_detail detail;
    ASSERT_EQ(quen_encoder_error_detail(e, &detail), QUEN_OK);
    EXPECT_EQ(detail.condition, nullptr);
    ASSERT_EQ(quen_encoder_prepare(e), QUEN_OK);
    e->stream.context->block.sorter->failure = &kPlanted;  // the sort reports a broken check
    quen_writer* w = quen_writer_create(e, 1);
    std::string archive;
    file = OneFile{&data};
    EXPECT_EQ(quen_writer_pack(w, &source, AppendTo, &archive), QUEN_ERROR_INTERNAL);
    ASSERT_EQ(quen_encoder_error_detail(e, &detail), QUEN_OK);
    EXPECT_STREQ(detail.condition, "planted");
    EXPECT_STREQ(detail.function, "Test");
    EXPECT_EQ(detail.line, kPlanted.line);
    quen_writer_free(w);
    quen_encoder_free(e);
  }
  // A sound archive, then a decoder whose models report a broken check.
  quen_encoder* e = quen_encoder_create(nullptr);
  quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, 2000);
  quen_writer* w = quen_writer_create(e, 1);
  std::string archive;
  file = OneFile{&data};
  ASSERT_EQ(quen_writer_pack(w, &source, AppendTo, &archive), QUEN_STREAM_END);
  quen_writer_free(w);
  quen_encoder_free(e);
  for (unsigned threads : {0u, 1u}) {
    quen_decoder* d = quen_decoder_create(nullptr);
    quen_reader* r = quen_reader_create(d);
    Cursor in{&archive};
    quen_reader_set_source(r, Cursor::Read, &in);
    ASSERT_EQ(quen_reader_pull_header(r, nullptr), QUEN_OK);
    quen_decoder_set_param(d, QUEN_PARAM_THREADS, threads);
    quen_entry entry;
    ASSERT_EQ(quen_reader_pull_entry(r, &entry), QUEN_OK);
    d->stream.context->block.models.failure = &kPlanted;
    std::string out;
    EXPECT_EQ(quen_reader_pull_data(r, AppendTo, &out, 0), QUEN_ERROR_INTERNAL) << threads;
    quen_error_detail detail;
    ASSERT_EQ(quen_decoder_error_detail(d, &detail), QUEN_OK);
    EXPECT_STREQ(detail.condition, "planted");
    EXPECT_STREQ(detail.file, __FILE__);
    d->stream.context->block.models.failure = nullptr;
    quen_reader_free(r);
    quen_decoder_free(d);
  }
}

// The queue-form parameter reaches the context that decodes (both forms decode alike, so only
// the context shows which one ran).
TEST(ApiInternal, TheQueueFormParameterReachesTheDecodingContext) {
  const std::string data = gen::Text(3000, 5);
  std::vector<uint8_t> coded(quen_encode_bound(data.size(), 2000));
  quen_encoder* e = quen_encoder_create(nullptr);
  quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, 2000);
  size_t size = 0;
  ASSERT_EQ(quen_encode(e, coded.data(), coded.size(), &size, data.data(), data.size()), QUEN_OK);
  quen_encoder_free(e);
  const bool available = DcWideQueueAvailable();
  quen_decoder* d = quen_decoder_create(nullptr);
  quen_decoder_set_param(d, QUEN_PARAM_BLOCK_SIZE, 2000);
  for (int wide : {1, 0, 1}) {  // one context, its form set anew before each stream
    ASSERT_EQ(quen_decoder_set_param(d, QUEN_PARAM_WIDE_QUEUE, static_cast<uint64_t>(wide)), QUEN_OK);
    std::string back(data.size(), '\0');
    size_t got = 0;
    ASSERT_EQ(quen_decode(d, &back[0], back.size(), &got, coded.data(), size, nullptr), QUEN_OK);
    EXPECT_EQ(back, data);
    EXPECT_EQ(d->stream.context->block.models.wideQueue, wide == 1 && available) << wide;
  }
  quen_decoder_free(d);
}

// Packs and unpacks data with fresh contexts; the coded bytes and whether they came back.
std::string RoundTrip(const std::string& data, uint32_t blockSize, bool* same) {
  quen_encoder* e = quen_encoder_create(nullptr);
  quen_decoder* d = quen_decoder_create(nullptr);
  quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, blockSize);
  quen_decoder_set_param(d, QUEN_PARAM_BLOCK_SIZE, blockSize);
  std::string coded(quen_encode_bound(data.size(), blockSize), '\0'), back(data.size(), '\0');
  size_t size = 0, backSize = 0;
  *same = quen_encode(e, &coded[0], coded.size(), &size, data.data(), data.size()) == QUEN_OK &&
          quen_decode(d, &back[0], back.size(), &backSize, coded.data(), size, nullptr) == QUEN_OK &&
          backSize == data.size() && back == data;
  coded.resize(size);
  quen_encoder_free(e);
  quen_decoder_free(d);
  return coded;
}

TEST(ApiInternal, ContextsInTwoThreadsAtOnceGiveTheBytesOfEachAlone) {
  const std::string inputs[2] = {gen::Text(200000, 8), gen::Records(150000, 9)};
  const uint32_t blockSizes[2] = {50000, 70000};
  std::string alone[2], together[2];
  bool sameAlone[2], sameTogether[2];
  for (int i = 0; i < 2; ++i) alone[i] = RoundTrip(inputs[i], blockSizes[i], &sameAlone[i]);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] { together[i] = RoundTrip(inputs[i], blockSizes[i], &sameTogether[i]); });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(sameAlone[i] && sameTogether[i]) << i;
    EXPECT_EQ(together[i], alone[i]) << i;
  }
}

// With threads set, the streaming calls code and decode on a pipeline of that many workers
// (without, on none): the parameter is not ignored, whichever way the input comes.
TEST(ApiInternal, StreamingCallsTakeTheWorkersTheParameterAsks) {
  const std::string data = gen::Text(50000, 4);
  for (unsigned threads : {0u, 3u}) {
    quen_encoder* e = quen_encoder_create(nullptr);
    quen_decoder* d = quen_decoder_create(nullptr);
    ASSERT_EQ(quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, 10000), QUEN_OK);
    ASSERT_EQ(quen_decoder_set_param(d, QUEN_PARAM_BLOCK_SIZE, 10000), QUEN_OK);
    ASSERT_EQ(quen_encoder_set_param(e, QUEN_PARAM_THREADS, threads), QUEN_OK);
    ASSERT_EQ(quen_decoder_set_param(d, QUEN_PARAM_THREADS, threads), QUEN_OK);
    std::vector<uint8_t> coded(quen_encode_bound(data.size(), 10000)), back(data.size());
    quen_in_buffer in{data.data(), data.size(), 0};
    quen_out_buffer out{coded.data(), coded.size(), 0};
    ASSERT_EQ(quen_encode_stream(e, &out, &in, QUEN_END), QUEN_STREAM_END);
    EXPECT_EQ(e->stream.pipeline == nullptr, threads == 0);
    if (e->stream.pipeline != nullptr) {
      EXPECT_EQ(PipelineThreads(*e->stream.pipeline), 3);
    }
    quen_in_buffer codedIn{coded.data(), out.pos, 0};
    quen_out_buffer backOut{back.data(), back.size(), 0};
    ASSERT_EQ(quen_decode_stream(d, &backOut, &codedIn, QUEN_END), QUEN_STREAM_END);
    EXPECT_EQ(std::string(back.begin(), back.end()), data);
    EXPECT_EQ(d->stream.pipeline == nullptr, threads == 0);
    if (d->stream.pipeline != nullptr) {
      EXPECT_EQ(UnpackPipelineWorkers(*d->stream.pipeline), 3);
    }
    quen_encoder_free(e);
    quen_decoder_free(d);
  }
}

// Files through the pull calls, one after the other.
struct Files {
  std::vector<std::string> data;
  size_t index = 0;
  size_t pos = 0;
};

// A decoder's walkers start, and their sets are made, only once a block too large to be walked
// on the caller's thread is handed over: an archive's small entry costs neither, and the workers
// started for a large one are the count asked for, started once for the entries behind it.
TEST(ApiInternal, WalkersAndTheirSetsWaitForTheFirstLargeBlock) {
  Files files;
  files.data = {gen::Text(5000, 8), gen::Text(200000, 9), gen::Text(3000, 10)};
  quen_source source{
      [](void* o, int*) {
        Files& f = *static_cast<Files*>(o);
        f.pos = 0;
        return f.index < f.data.size() ? 1 : 0;
      },
      [](void* o, void* dst, size_t capacity, int*) {
        Files& f = *static_cast<Files*>(o);
        size_t n = f.data[f.index].copy(static_cast<char*>(dst), capacity, f.pos);
        f.pos += n;
        if (n == 0) ++f.index;
        return n;
      },
      [](void*, unsigned) { return "f"; }, [](void*, unsigned) { return 1; }, &files};
  quen_encoder* e = quen_encoder_create(nullptr);
  ASSERT_EQ(quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, 64000), QUEN_OK);
  quen_writer* w = quen_writer_create(e, 3);
  std::string archive;
  ASSERT_EQ(quen_writer_pack(w, &source, AppendTo, &archive), QUEN_STREAM_END);
  quen_writer_free(w);
  quen_encoder_free(e);

  const int threadsBefore = ThreadsOf(0);
  ASSERT_GT(threadsBefore, 0);
  quen_decoder* d = quen_decoder_create(nullptr);
  quen_reader* r = quen_reader_create(d);
  Cursor in{&archive};
  quen_reader_set_source(r, Cursor::Read, &in);
  ASSERT_EQ(quen_reader_pull_header(r, nullptr), QUEN_OK);
  ASSERT_EQ(quen_decoder_set_param(d, QUEN_PARAM_THREADS, 3), QUEN_OK);
  struct Seen {
    int workers;
    int spares;
  } const expected[] = {{0, 0}, {3, -1}, {3, -1}};  // -1: one to three, as decoding ran ahead
  for (size_t i = 0; i < files.data.size(); ++i) {
    quen_entry entry;
    ASSERT_EQ(quen_reader_pull_entry(r, &entry), QUEN_OK);
    std::string out;
    ASSERT_EQ(quen_reader_pull_data(r, AppendTo, &out, QUEN_PULL_OVERLAP), QUEN_OK);
    ASSERT_EQ(quen_reader_pull_finish(r), QUEN_STREAM_END);
    EXPECT_EQ(out, files.data[i]) << i;
    ASSERT_NE(d->stream.pipeline, nullptr);
    const UnpackPipeline& p = *d->stream.pipeline;
    EXPECT_EQ(UnpackPipelineWorkers(p), expected[i].workers) << i;
    if (expected[i].spares >= 0) {
      EXPECT_EQ(UnpackPipelineSpares(p), expected[i].spares) << i;
    } else {
      EXPECT_GE(UnpackPipelineSpares(p), 1) << i;
      EXPECT_LE(UnpackPipelineSpares(p), 3) << i;
    }
  }
  EXPECT_EQ(ThreadsOf(0), threadsBefore + 3);  // started once, for every entry after
  quen_reader_free(r);
  quen_decoder_free(d);
}

}  // namespace
