// SPDX-License-Identifier: MIT
// The public API's fuzz targets: the archive reader, the stream decoder and a round trip, each
// with chunk sizes and block sizes drawn from the input. Relies on quen.h only.
#include "targets.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "quen.h"

namespace {

// Headers and streams may ask for any block size; a limit keeps each run's memory small while
// letting blocks reach a few MiB.
constexpr uint64_t kMemoryLimit = uint64_t{64} << 20;
const size_t kChunks[8] = {1, 2, 7, 13, 64, 500, 4096, 65536};

size_t Chunk(uint8_t selector) { return kChunks[selector & 7]; }

// Feeds data to step in chunks of inChunk, declaring the end with the last; step returns the
// call's result for one buffer. Returns the first result that is neither progress nor a want.
template <typename Step>
int Feed(const uint8_t* data, size_t size, size_t inChunk, Step step) {
  size_t at = 0;
  quen_in_buffer in{data, 0, 0};
  for (int guard = 0;; ++guard) {
    if (in.pos == in.size) {
      at += in.size;
      in = quen_in_buffer{data + at, std::min(inChunk, size - at), 0};
    }
    quen_end end = at + in.size == size ? QUEN_END : QUEN_CONTINUE;
    int r = step(in, end);
    if (r == QUEN_NEED_INPUT && end == QUEN_END) return -100;  // the end was declared
    if (r != QUEN_OK && r != QUEN_NEED_INPUT && r != QUEN_NEED_OUTPUT) return r;
    if (guard > (1 << 26)) return -101;  // no progress
  }
}

uint32_t BlockSize(const uint8_t* p) {
  return 1 + ((static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8) % 70000);
}

}  // namespace

bool FuzzArchiveReader(const uint8_t* data, size_t size) {
  if (size == 0) return true;
  const size_t inChunk = Chunk(data[0]), outChunk = Chunk(data[0] >> 3);
  quen_decoder* d = quen_decoder_create(nullptr);
  quen_decoder_set_param(d, QUEN_PARAM_MEMORY_LIMIT, kMemoryLimit);
  quen_reader* reader = quen_reader_create(d);
  std::vector<uint8_t> room(outChunk);
  bool inData = false;
  quen_entry entry{};
  int r = Feed(data + 1, size - 1, inChunk, [&](quen_in_buffer& in, quen_end end) {
    if (!inData) {
      int s = quen_reader_next_entry(reader, &in, end, &entry);
      if (s == QUEN_OK) inData = entry.marker != 0xFF && (data[0] & 0x40) == 0;
      return s;
    }
    quen_out_buffer out{room.data(), room.size(), 0};
    int s = quen_reader_read(reader, &out, &in, end);
    if (s == QUEN_STREAM_END) {
      inData = false;
      return static_cast<int>(QUEN_OK);
    }
    return s;
  });
  bool sound = r == QUEN_STREAM_END || (quen_is_error(r) && r != QUEN_ERROR_INTERNAL &&
                                        r != QUEN_ERROR_PARAMETER && r != QUEN_ERROR_STAGE && r > -100);
  if (entry.name_length > QUEN_MAX_NAME_LENGTH) sound = false;
  quen_reader_free(reader);
  quen_decoder_free(d);
  return sound;
}

bool FuzzStreamDecoder(const uint8_t* data, size_t size) {
  if (size < 3) return true;
  const uint32_t blockSize = BlockSize(data);
  const size_t inChunk = Chunk(data[2]), outChunk = Chunk(data[2] >> 3);
  quen_decoder* d = quen_decoder_create(nullptr);
  quen_decoder_set_param(d, QUEN_PARAM_BLOCK_SIZE, blockSize);
  quen_decoder_set_param(d, QUEN_PARAM_MEMORY_LIMIT, kMemoryLimit);
  std::vector<uint8_t> room(outChunk);
  int r = Feed(data + 3, size - 3, inChunk, [&](quen_in_buffer& in, quen_end end) {
    quen_out_buffer out{room.data(), room.size(), 0};
    return quen_decode_stream(d, &out, &in, end);
  });
  quen_decoder_free(d);
  return r == QUEN_STREAM_END || r == QUEN_ERROR_DAMAGED || r == QUEN_ERROR_TRUNCATED ||
         r == QUEN_ERROR_MEMORY_LIMIT;
}

bool FuzzRoundTrip(const uint8_t* data, size_t size) {
  if (size < 3) return true;
  const uint32_t blockSize = BlockSize(data);
  const size_t inChunk = Chunk(data[2]), outChunk = Chunk(data[2] >> 3);
  const uint8_t* src = data + 3;
  // Every block pays the sort's fixed set-up; a few hundred tiny blocks cover their boundaries.
  const size_t n = std::min<size_t>(size - 3, size_t{blockSize} * 300);
  quen_encoder* e = quen_encoder_create(nullptr);
  quen_decoder* d = quen_decoder_create(nullptr);
  quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, blockSize);
  quen_decoder_set_param(d, QUEN_PARAM_BLOCK_SIZE, blockSize);
  std::vector<uint8_t> once(quen_encode_bound(n, blockSize)), streamed, decoded, room(outChunk);
  size_t onceSize = 0;
  bool sound = quen_encode(e, once.data(), once.size(), &onceSize, src, n) == QUEN_OK;
  once.resize(onceSize);
  int r = Feed(src, n, inChunk, [&](quen_in_buffer& in, quen_end end) {
    quen_out_buffer out{room.data(), room.size(), 0};
    int s = quen_encode_stream(e, &out, &in, end);
    streamed.insert(streamed.end(), room.begin(), room.begin() + out.pos);
    return s == QUEN_OK && end == QUEN_END ? static_cast<int>(QUEN_NEED_OUTPUT) : s;
  });
  sound = sound && r == QUEN_STREAM_END && streamed == once;
  r = Feed(once.data(), once.size(), inChunk, [&](quen_in_buffer& in, quen_end end) {
    quen_out_buffer out{room.data(), room.size(), 0};
    int s = quen_decode_stream(d, &out, &in, end);
    decoded.insert(decoded.end(), room.begin(), room.begin() + out.pos);
    return s;
  });
  sound = sound && r == QUEN_STREAM_END && decoded == std::vector<uint8_t>(src, src + n);
  quen_encoder_free(e);
  quen_decoder_free(d);
  return sound;
}

namespace {

// Streams src through call with cuts of in and out drawn from rng; returns the output and the
// last status in *status.
template <typename Context, typename Call>
std::vector<uint8_t> Cut(Context* c, Call call, const uint8_t* src, size_t n, std::mt19937& rng,
                         int* status) {
  std::vector<uint8_t> got;
  size_t at = 0;
  quen_in_buffer in{src, 0, 0};
  for (int guard = 0; guard < (1 << 24); ++guard) {
    if (in.pos == in.size) {
      at += in.size;
      in = quen_in_buffer{src + at, std::min<size_t>(1 + rng() % 70000, n - at), 0};
    }
    const int end = at + in.size == n ? QUEN_END : QUEN_CONTINUE;
    std::vector<uint8_t> room(1 + rng() % (rng() % 2 ? 16 : 70000));
    quen_out_buffer out{room.data(), room.size(), 0};
    *status = call(c, &out, &in, end);
    got.insert(got.end(), room.begin(), room.begin() + out.pos);
    if (*status == QUEN_STREAM_END || quen_is_error(*status)) return got;
    if (*status == QUEN_OK && end == QUEN_CONTINUE && in.pos != in.size) {
      *status = -100;  // QUEN_OK with input left
      return got;
    }
  }
  *status = -101;
  return got;
}

}  // namespace

bool FuzzThreadedStreaming(const uint8_t* data, size_t size) {
  if (size < 3) return true;
  const uint32_t blockSize = 1 + (data[0] % 64) * 1024;
  const unsigned threads = data[1] % 9;
  std::mt19937 rng(data[2]);
  const uint8_t* src = data + 3;
  const size_t n = std::min<size_t>(size - 3, size_t{blockSize} * 40);
  quen_encoder* e = quen_encoder_create(nullptr);
  quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, blockSize);
  std::vector<uint8_t> once(quen_encode_bound(n, blockSize));
  size_t onceSize = 0;
  bool sound = quen_encode(e, once.data(), once.size(), &onceSize, src, n) == QUEN_OK;
  once.resize(onceSize);
  quen_encoder_set_param(e, QUEN_PARAM_THREADS, threads);
  int status = 0;
  sound = sound && Cut(e, quen_encode_stream, src, n, rng, &status) == once &&
          status == QUEN_STREAM_END;
  quen_encoder_free(e);
  // The coded stream, and the same with one byte changed, decode alike at 0 and at threads.
  std::vector<uint8_t> bad = once;
  if (!bad.empty()) bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
  for (const std::vector<uint8_t>* coded : {&once, &bad}) {
    std::vector<uint8_t> got[2];
    int results[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      quen_decoder* d = quen_decoder_create(nullptr);
      quen_decoder_set_param(d, QUEN_PARAM_BLOCK_SIZE, blockSize);
      quen_decoder_set_param(d, QUEN_PARAM_THREADS, k == 0 ? 0 : threads);
      got[k] = Cut(d, quen_decode_stream, coded->data(), coded->size(), rng, &results[k]);
      quen_decoder_free(d);
    }
    sound = sound && got[0] == got[1] && results[0] == results[1] && results[0] > -100;
    if (coded == &once) {
      sound = sound && results[0] == QUEN_STREAM_END &&
              got[0] == std::vector<uint8_t>(src, src + n);
    }
  }
  return sound;
}

namespace {

struct PullInput {
  const uint8_t* data;
  size_t size;
  size_t at;
  size_t cut;
  static size_t Read(void* o, void* dst, size_t capacity) {
    PullInput& p = *static_cast<PullInput*>(o);
    const size_t n = std::min({capacity, p.cut, p.size - p.at});
    if (n > 0) std::memcpy(dst, p.data + p.at, n);
    p.at += n;
    return n;
  }
};

struct PullSink {
  std::string bytes;
  int calls;
  int stopAt;
  static int Write(void* o, const void* src, size_t size) {
    PullSink& s = *static_cast<PullSink*>(o);
    s.bytes.append(static_cast<const char*>(src), size);
    return ++s.calls == s.stopAt ? 1 : 0;
  }
};

// Every entry's status and bytes, and the final position of a run without errors, as one
// string.
std::string PullAll(const uint8_t* data, size_t size, size_t cut, int stopAt, unsigned threads) {
  quen_decoder* d = quen_decoder_create(nullptr);
  quen_decoder_set_param(d, QUEN_PARAM_MEMORY_LIMIT, kMemoryLimit);
  quen_decoder_set_param(d, QUEN_PARAM_THREADS, threads);
  quen_reader* r = quen_reader_create(d);
  PullInput input{data, size, 0, cut};
  quen_reader_set_source(r, PullInput::Read, &input);
  std::string seen;
  quen_entry entry;
  for (int guard = 0; guard < 300; ++guard) {
    int s = quen_reader_pull_entry(r, &entry);
    seen += "e" + std::to_string(s);
    if (s != QUEN_OK) break;
    if (entry.marker == 0xFF) continue;
    PullSink sink{std::string(), 0, stopAt};
    s = quen_reader_pull_data(r, PullSink::Write, &sink, 0);
    seen += "d" + std::to_string(s) + ":" + sink.bytes;
    if (s != QUEN_STREAM_END) break;
  }
  uint64_t next = 0;
  quen_reader_position(r, nullptr, &next);
  if (next > size) seen += " past the input";
  // After an error or a stop, decoding may have run ahead of the walks by some blocks.
  if (seen.find("d-") == std::string::npos) seen += "@" + std::to_string(next);
  quen_reader_free(r);
  quen_decoder_free(d);
  return seen;
}

}  // namespace

bool FuzzPullThreads(const uint8_t* data, size_t size) {
  if (size < 1) return true;
  const size_t cut = kChunks[data[0] & 7];
  const int stopAt = (data[0] >> 3) & 7;  // 0: never
  const std::string want = PullAll(data + 1, size - 1, cut, stopAt, 0);
  if (want.find("past the input") != std::string::npos) return false;
  return PullAll(data + 1, size - 1, cut, stopAt, 1) == want &&
         PullAll(data + 1, size - 1, cut, stopAt, 3) == want;
}
