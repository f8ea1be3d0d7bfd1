// SPDX-License-Identifier: MIT
// Cost of the public API's streaming against its one-shot calls: codes and decodes generated
// data through quen.h whole and in chunks, alternating the forms in every round, and prints each
// form's median time as a ratio to the one-shot call's. The streaming decoder starts a block
// over when a chunk ends inside it, so its ratio shows what the holding of input costs.
// Usage: bench_api [MiB of data, default 16] [rounds, default 5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string text = gen::Text(mib << 20, 1);
  const Bytes data(text.begin(), text.end());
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
