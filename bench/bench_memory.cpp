// SPDX-License-Identifier: MIT
// The C library's side of bench/python_speed.py: packs a file held in memory into a one-entry
// archive in memory with quen_writer_pack, and unpacks it with the pulled reader, the calls the
// Python package's compress() and decompress() make (their output in a buffer grown with
// realloc, as a C caller would keep it), and prints each call's time. Each is run once untimed first, so that the heap is as warm as in the long-lived
// process that the Python side times. Relies on quen.h only.
// Usage: bench_memory FILE THREADS [BLOCK_SIZE]   prints "pack S" and "unpack S" (seconds)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quen.h"

namespace {

// Output grown as the module's buffer grows (realloc, doubling).
struct Output {
  unsigned char* bytes = nullptr;
  size_t size = 0, capacity = 0;
  bool Reserve(size_t extra) {
    if (capacity - size >= extra) return true;
    size_t wanted = capacity < (size_t{1} << 16) ? (size_t{1} << 16) : capacity;
    while (wanted - size < extra) wanted *= 2;
    void* grown = std::realloc(bytes, wanted);
    if (grown == nullptr) return false;
    bytes = static_cast<unsigned char*>(grown);
    capacity = wanted;
    return true;
  }
  static int Write(void* opaque, const void* src, size_t n) {
    Output& o = *static_cast<Output*>(opaque);
    if (!o.Reserve(n)) return 1;
    std::memcpy(o.bytes + o.size, src, n);
    o.size += n;
    return 0;
  }
};

struct Input {
  const unsigned char* data;
  size_t size, pos;
  bool given;
};

int Next(void* opaque, int*) {
  Input& in = *static_cast<Input*>(opaque);
  if (in.given) return 0;
  in.given = true;
  return 1;
}
size_t Read(void* opaque, void* dst, size_t capacity, int*) {
  Input& in = *static_cast<Input*>(opaque);
  size_t n = capacity < in.size - in.pos ? capacity : in.size - in.pos;
  std::memcpy(dst, in.data + in.pos, n);
  in.pos += n;
  return n;
}
const char* Begin(void*, unsigned) { return "data"; }
int End(void*, unsigned) { return 1; }
size_t Pull(void* opaque, void* dst, size_t capacity) { return Read(opaque, dst, capacity, nullptr); }

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_memory FILE THREADS [BLOCK_SIZE]\n");
    return 2;
  }
  std::vector<unsigned char> data;
  if (FILE* f = std::fopen(argv[1], "rb")) {
    unsigned char buffer[1 << 16];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) data.insert(data.end(), buffer, buffer + n);
    std::fclose(f);
  } else {
    std::perror(argv[1]);
    return 2;
  }
  const uint64_t threads = std::strtoull(argv[2], nullptr, 10);
  const uint64_t blockSize = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : QUEN_DEFAULT_BLOCK_SIZE;

  double packSeconds = 0, unpackSeconds = 0;
  size_t packedSize = 0;
  for (int run = 0; run < 2; ++run) {
    int r;
    Output packed, unpacked;
    auto t = std::chrono::steady_clock::now();
    quen_encoder* e = quen_encoder_create(nullptr);
    quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, blockSize);
    quen_encoder_set_param(e, QUEN_PARAM_THREADS, threads);
    quen_writer* w = quen_writer_create(e, 1);
    Input in{data.data(), data.size(), 0, false};
    const quen_source source{Next, Read, Begin, End, &in};
    packed.Reserve(data.size() / 3 + 64);
    r = quen_writer_pack(w, &source, Output::Write, &packed);
    quen_writer_free(w);
    quen_encoder_free(e);
    packSeconds = Seconds(t);
    if (r != QUEN_STREAM_END) return 1;

    t = std::chrono::steady_clock::now();
    quen_decoder* d = quen_decoder_create(nullptr);
    quen_decoder_set_param(d, QUEN_PARAM_THREADS, threads);
    quen_reader* reader = quen_reader_create(d);
    Input archive{packed.bytes, packed.size, 0, false};
    quen_reader_set_source(reader, Pull, &archive);
    quen_entry entry;
    while ((r = quen_reader_pull_entry(reader, &entry)) == QUEN_OK) {
      if (entry.marker != 0xFF && (r = quen_reader_pull_data(reader, Output::Write, &unpacked, 0)) != QUEN_STREAM_END) break;
    }
    quen_reader_free(reader);
    quen_decoder_free(d);
    unpackSeconds = Seconds(t);
    if (r != QUEN_STREAM_END || unpacked.size != data.size() ||
        std::memcmp(unpacked.bytes, data.data(), data.size()) != 0) {
      std::fprintf(stderr, "round trip failed\n");
      return 1;
    }

    packedSize = packed.size;
    std::free(packed.bytes);
    std::free(unpacked.bytes);
  }
  std::printf("pack %.6f\nunpack %.6f\npacked %zu\n", packSeconds, unpackSeconds, packedSize);
  return 0;
}
