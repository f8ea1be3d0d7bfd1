// SPDX-License-Identifier: MIT
// Cost of the public API's streaming against its one-shot calls: codes and decodes generated
// data through quen.h whole and in chunks, alternating the forms in every round, and prints each
// form's median time as a ratio to the one-shot call's. The streaming decoder starts a block
// over when a chunk ends inside it, so its ratio shows what the holding of input costs. Given a
// thread count (0 too), it times instead the pushed calls against the pulled ones at that count
// on the same data as one archive entry: quen_encode_stream fed 64 KiB pieces against
// quen_writer_pack, and quen_decode_stream fed 64 KiB pieces against quen_reader_pull_data,
// alternated every round.
// Usage: bench_api [MiB of data, default 16] [rounds, default 5] [threads]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quen.h"
#include "support/generate.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kBlockSize = QUEN_DEFAULT_BLOCK_SIZE;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// One pass of a streaming call (quen_encode_stream or quen_decode_stream) over input in chunks
// of inChunk bytes into outputs of outChunk bytes. Returns the output's size, 0 on an error.
template <typename Context, typename Call>
size_t Streaming(Context* context, Call call, const Bytes& input, size_t inChunk, size_t outChunk) {
  Bytes room(outChunk);
  size_t produced = 0;
  for (size_t at = 0;;) {
    size_t n = std::min(inChunk, input.size() - at);
    quen_in_buffer in{input.data() + at, n, 0};
    int end = at + n == input.size() ? QUEN_END : QUEN_CONTINUE;
    int r;
    do {
      quen_out_buffer out{room.data(), room.size(), 0};
      r = call(context, &out, &in, end);
      produced += out.pos;
    } while (r == QUEN_NEED_OUTPUT || (r == QUEN_OK && in.pos < in.size) ||
             (r == QUEN_OK && end == QUEN_END));
    at += n;
    if (r == QUEN_STREAM_END) return produced;
    if (r != QUEN_OK && r != QUEN_NEED_INPUT) return 0;
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One file for quen_writer_pack, read a block at a time, and the archive pulled back.
struct OneFile {
  const Bytes* data;
  size_t at = 0;
  bool given = false;
  static int Next(void* o, int*) {
    OneFile& f = *static_cast<OneFile*>(o);
    const bool first = !f.given;
    f.given = true;
    return first ? 1 : 0;
  }
  static size_t Read(void* o, void* dst, size_t capacity, int*) {
    OneFile& f = *static_cast<OneFile*>(o);
    const size_t n = std::min(capacity, f.data->size() - f.at);
    std::memcpy(dst, f.data->data() + f.at, n);
    f.at += n;
    return n;
  }
  static const char* Begin(void*, unsigned) { return "data"; }
  static int End(void*, unsigned) { return 1; }
};

struct Collect {
  Bytes* out;
  static int Write(void* o, const void* src, size_t size) {
    Bytes& b = *static_cast<Collect*>(o)->out;
    b.insert(b.end(), static_cast<const uint8_t*>(src), static_cast<const uint8_t*>(src) + size);
    return 0;
  }
};

struct Pulled {
  const Bytes* archive;
  size_t at = 0;
  static size_t Read(void* o, void* dst, size_t capacity) {
    Pulled& p = *static_cast<Pulled*>(o);
    const size_t n = std::min(capacity, p.archive->size() - p.at);
    std::memcpy(dst, p.archive->data() + p.at, n);
    p.at += n;
    return n;
  }
};

int CountBytes(void* o, const void*, size_t size) {
  *static_cast<size_t*>(o) += size;
  return 0;
}

// The archive of data as one entry through quen_writer_pack.
Bytes PackArchive(quen_encoder* e, const Bytes& data) {
  Bytes archive;
  quen_writer* w = quen_writer_create(e, 1);
  OneFile file{&data};
  quen_source source{OneFile::Next, OneFile::Read, OneFile::Begin, OneFile::End, &file};
  Collect sink{&archive};
  const int r = quen_writer_pack(w, &source, Collect::Write, &sink);
  quen_writer_free(w);
  return r == QUEN_STREAM_END ? archive : Bytes();
}

// The entry's bytes through quen_reader_pull_data; 0 on an error.
size_t PullArchive(quen_decoder* d, const Bytes& archive) {
  quen_reader* r = quen_reader_create(d);
  Pulled source{&archive};
  quen_reader_set_source(r, Pulled::Read, &source);
  quen_entry entry;
  size_t bytes = 0;
  bool sound = quen_reader_pull_entry(r, &entry) == QUEN_OK &&
               quen_reader_pull_data(r, CountBytes, &bytes, 0) == QUEN_STREAM_END;
  quen_reader_free(r);
  return sound ? bytes : 0;
}

// Pushed against pulled calls at threads workers, alternated each round.
int PushedAgainstPulled(const Bytes& data, unsigned threads, int rounds) {
  quen_encoder* e = quen_encoder_create(nullptr);
  quen_decoder* d = quen_decoder_create(nullptr);
  quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, kBlockSize);
  quen_encoder_set_param(e, QUEN_PARAM_THREADS, threads);
  quen_decoder_set_param(d, QUEN_PARAM_BLOCK_SIZE, kBlockSize);
  quen_decoder_set_param(d, QUEN_PARAM_THREADS, threads);
  const Bytes archive = PackArchive(e, data);
  // The stream alone: after the 10-byte header, the marker and the name "data".
  const size_t streamAt = 10 + 1 + 5;
  if (archive.size() <= streamAt) return 1;
  const Bytes stream(archive.begin() + streamAt, archive.end());
  const size_t piece = size_t{1} << 16;
  std::vector<double> pushE, pullE, pushD, pullD;
  for (int round = 0; round < rounds; ++round) {
    auto t = std::chrono::steady_clock::now();
    if (Streaming(e, quen_encode_stream, data, piece, piece) != stream.size()) return 1;
    pushE.push_back(Seconds(t));
    t = std::chrono::steady_clock::now();
    if (PackArchive(e, data).size() != archive.size()) return 1;
    pullE.push_back(Seconds(t));
    t = std::chrono::steady_clock::now();
    if (Streaming(d, quen_decode_stream, stream, piece, piece) != data.size()) return 1;
    pushD.push_back(Seconds(t));
    t = std::chrono::steady_clock::now();
    if (PullArchive(d, archive) != data.size()) return 1;
    pullD.push_back(Seconds(t));
  }
  std::printf("%u threads: quen_encode_stream (64 KiB pieces) %.3f s, quen_writer_pack %.3f s: "
              "%.3fx its speed\n",
              threads, Median(pushE), Median(pullE), Median(pullE) / Median(pushE));
  std::printf("%u threads: quen_decode_stream (64 KiB pieces) %.3f s, quen_reader_pull_data "
              "%.3f s: %.3fx its speed\n",
              threads, Median(pushD), Median(pullD), Median(pullD) / Median(pushD));
  quen_encoder_free(e);
  quen_decoder_free(d);
  return 0;
}


}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const bool pushedAgainstPulled = argc > 3;
  const unsigned threads = pushedAgainstPulled ? static_cast<unsigned>(std::atoi(argv[3])) : 0;
  const std::string text = gen::Text(mib << 20, 1);
  const Bytes data(text.begin(), text.end());
  if (pushedAgainstPulled) return PushedAgainstPulled(data, threads, rounds);
  quen_encoder* e = quen_encoder_create(nullptr);
  quen_decoder* d = quen_decoder_create(nullptr);
  quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, kBlockSize);
  quen_decoder_set_param(d, QUEN_PARAM_BLOCK_SIZE, kBlockSize);
  Bytes coded(quen_encode_bound(data.size(), kBlockSize)), back(data.size());
  size_t codedSize = 0, backSize = 0;
  if (quen_encode(e, coded.data(), coded.size(), &codedSize, data.data(), data.size()) != QUEN_OK) return 1;
  coded.resize(codedSize);
  const size_t chunks[] = {size_t{1} << 16, size_t{1} << 18};
  std::vector<double> encodeOnce, decodeOnce, encodeChunked[2], decodeChunked[2];
  for (int round = 0; round < rounds; ++round) {
    auto t = std::chrono::steady_clock::now();
    quen_encode(e, coded.data(), coded.size(), &codedSize, data.data(), data.size());
    encodeOnce.push_back(Seconds(t));
    t = std::chrono::steady_clock::now();
    quen_decode(d, back.data(), back.size(), &backSize, coded.data(), coded.size(), nullptr);
    decodeOnce.push_back(Seconds(t));
    for (int c = 0; c < 2; ++c) {
      t = std::chrono::steady_clock::now();
      if (Streaming(e, quen_encode_stream, data, chunks[c], chunks[c]) != codedSize) return 1;
      encodeChunked[c].push_back(Seconds(t));
      t = std::chrono::steady_clock::now();
      if (Streaming(d, quen_decode_stream, coded, chunks[c], chunks[c]) != data.size()) return 1;
      decodeChunked[c].push_back(Seconds(t));
    }
  }
  std::printf("%zu MiB of text, 4 MiB blocks, coded to %zu bytes; median of %d rounds\n", mib,
              codedSize, rounds);
  std::printf("one-shot: encode %.3f s, decode %.3f s\n", Median(encodeOnce), Median(decodeOnce));
  for (int c = 0; c < 2; ++c) {
    std::printf("chunks of %zu KiB: encode x%.3f, decode x%.3f of one-shot\n", chunks[c] >> 10,
                Median(encodeChunked[c]) / Median(encodeOnce), Median(decodeChunked[c]) / Median(decodeOnce));
  }
  quen_encoder_free(e);
  quen_decoder_free(d);
  return 0;
}
