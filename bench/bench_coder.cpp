// SPDX-License-Identifier: MIT
// Speed of the entropy coders: codes and decodes the transformed blocks of a few files through
// the distance coder and the range coder, and prints MB/s for each direction, and for the replay
// of the block's recorded coder calls (the serial stage of packing on many threads) with the
// record entries per byte. The transform is
// computed here from a suffix array of the reversed block (libdivsufsort when it is linked,
// else a plain comparison sort), so this runs before the program's own sort exists.
// Usage: bench_coder [-f] [file ...]; each file's first block is measured. Generated blocks
// (text, records, a binary table, noise, a skewed alphabet) follow the files unless -f (files
// only) is given, so that without arguments it runs on inputs it makes itself.
// bench_coder -s file ...: the serial stages over every 4 MiB block of the files, in order, as
// packing and unpacking on many threads run them, one line: packing's as the library's packing
// pipeline times it (two workers; the replay of the records and the rests of blocks whose
// records outgrew their memory, coded on the caller's thread), the replay alone with every
// record kept, and unpacking's, the decoding of the coded blocks, with the numbers it decodes
// and the time (and, where the processor's cycle counter can be read, the cycles) a number.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifdef QUEN_HAVE_DIVSUFSORT
#include <divsufsort.h>
#endif
#ifdef __linux__
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "coder/distance.h"
#include "coder/models.h"
#include "coder/models_inline.h"
#include "coder/record.h"
#include "coder/rangecoder.h"
#include "common/status.h"
#include "lib/context.h"
#include "lib/parallel.h"
#include "lib/pipeline_hooks.h"
#include "support/generate.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kBlockLimit = 4 << 20;

RangeCoder rc;
ModelSet models;
uint8_t outputBuffer[1 << 16];

void Append(void* opaque, const uint8_t* bytes, size_t count) {
  Bytes& out = *static_cast<Bytes*>(opaque);
  out.insert(out.end(), bytes, bytes + count);
}

std::vector<int32_t> SuffixArray(const Bytes& s) {
  std::vector<int32_t> sa(s.size());
#ifdef QUEN_HAVE_DIVSUFSORT
  divsufsort(s.data(), sa.data(), static_cast<saidx_t>(s.size()));
#else
  for (size_t i = 0; i < sa.size(); ++i) sa[i] = static_cast<int32_t>(i);
  std::sort(sa.begin(), sa.end(), [&s](int32_t a, int32_t b) {
    return std::lexicographical_compare(s.begin() + a, s.end(), s.begin() + b, s.end());
  });
#endif
  return sa;
}

// Rows sorted by left context; row i emits the byte after its position (the primary row, whose
// position is the last one, emits the first byte).
Bytes Transform(const Bytes& text, int32_t& primary) {
  const int32_t n = static_cast<int32_t>(text.size());
  Bytes reversed(text.rbegin(), text.rend());
  std::vector<int32_t> sa = SuffixArray(reversed);
  Bytes out(n);
  for (int32_t i = 0; i < n; ++i) {
    int32_t v = n - 1 - sa[i];
    if (v == n - 1) primary = i;
    out[i] = v == n - 1 ? text[0] : text[v + 1];
  }
  return out;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Codes block (its primary index after it) as a stream of one block, then the block of length 0
// that ends the stream, through the output attached to rc. positions: n + 1 entries.
void CodeStream(const Bytes& block, int32_t primary, int32_t* positions) {
  RcReset(rc);
  ResetModels(models);
  DcStartBlock(rc, models, positions, static_cast<int32_t>(block.size()));
  for (uint8_t x : block) DcEncodeSymbol(models, x);
  DcFinishBlock(rc, models);
  EncodeNumber(rc, models, primary, 0, 0);
  ResetModels(models);
  DcStartBlock(rc, models, positions, 0);
  RcFlush(rc);
  RcDrain(rc);
}

// Records the block's coder calls, then replays them alone (best of five) into a stream that
// must equal the directly coded one. Returns the seconds; *entries: record entries used.
double MeasureReplay(const Bytes& block, int32_t primary, int32_t* positions, const Bytes& coded,
                     size_t* entries, bool* same) {
  const int32_t n = static_cast<int32_t>(block.size());
  std::vector<uint16_t> records(16 * static_cast<size_t>(n) + 1024);
  RcRecorder rec{records.data(), records.data() + records.size(), false};
  ResetModels(models);
  DcStartBlock(rec, models, positions, n);
  for (uint8_t x : block) DcEncodeSymbol(models, x);
  DcFinishBlock(rec, models);
  number_code::Encode(rec, models, primary, 0, 0);
  *entries = static_cast<size_t>(rec.out - records.data());
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    Bytes replayed;
    replayed.reserve(coded.size());
    RcAttachOutput(rc, outputBuffer, sizeof outputBuffer, Append, &replayed);
    RcReset(rc);
    auto t0 = std::chrono::steady_clock::now();
    RcReplay(rc, records.data(), *entries);
    best = std::min(best, Seconds(t0));
    ResetModels(models);
    DcStartBlock(rc, models, positions, 0);
    RcFlush(rc);
    RcDrain(rc);
    *same = replayed == coded;
  }
  return best;
}

void Measure(const std::string& name, const Bytes& text) {
  if (text.empty()) return;
  int32_t primary = 0;
  const Bytes block = Transform(text, primary);
  const int32_t n = static_cast<int32_t>(block.size());
  std::vector<int32_t> positions(n + 1);
  Bytes symbols(n), decoded(n);
  models.symbolBuffer = symbols.data();
  models.wideQueue = DcWideQueueAvailable();
  double bestEncode = 1e9, bestDecode = 1e9;
  long size = 0;
  bool sound = true;
  Bytes coded;
  for (int round = 0; round < 5; ++round) {
    coded.clear();
    coded.reserve(2 * static_cast<size_t>(n) + 64);
    RcAttachOutput(rc, outputBuffer, sizeof outputBuffer, Append, &coded);
    auto t0 = std::chrono::steady_clock::now();
    CodeStream(block, primary, positions.data());
    bestEncode = std::min(bestEncode, Seconds(t0));
    size = static_cast<long>(coded.size());
    RcAttachInput(rc, coded.data(), coded.size(), true, nullptr, nullptr);
    t0 = std::chrono::steady_clock::now();
    RcReset(rc);
    ResetModels(models);
    RcPrime(rc);
    int32_t got = DcDecodeBlock(rc, models, decoded.data(), n);
    int32_t gotPrimary = DecodeNumber(rc, models, 0, 0);
    ResetModels(models);
    int32_t end = DcDecodeBlock(rc, models, decoded.data(), n);
    bestDecode = std::min(bestDecode, Seconds(t0));
    sound = sound && got == n && gotPrimary == primary && end == 0 && decoded == block &&
            rc.in == rc.inEnd && rc.status == kStatusOk;
  }
  size_t entries = 0;
  bool same = false;
  const double replay = MeasureReplay(block, primary, positions.data(), coded, &entries, &same);
  const double mb = n / 1e6;
  std::printf("%-16s %9d -> %8ld bytes %5.3f bpc   code %7.1f MB/s   decode %7.1f MB/s"
              "   replay %7.1f MB/s %5.2f entries/B%s%s\n",
              name.c_str(), n, size, 8.0 * size / n, mb / bestEncode, mb / bestDecode,
              mb / replay, static_cast<double>(entries) / n, sound ? "" : "   ROUND TRIP FAILED",
              same ? "" : "   REPLAY DIFFERS");
}

// The cycles this thread has run, from the processor's counter; -1 where none can be read
// (no counter, or a virtual machine that does not pass it through).
class CycleCounter {
 public:
  CycleCounter() {
#ifdef __linux__
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_HARDWARE;
    attr.config = PERF_COUNT_HW_CPU_CYCLES;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
#endif
  }
  ~CycleCounter() {
#ifdef __linux__
    if (fd_ >= 0) close(fd_);
#endif
  }
  int64_t Read() const {
#ifdef __linux__
    uint64_t value = 0;
    if (fd_ >= 0 && read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
      return static_cast<int64_t>(value);
    }
#endif
    return -1;
  }

 private:
  int fd_ = -1;
};

// The numbers the decoder reads for a block: its length, the first positions (one number for a
// present value, two for each run of absent values) and one distance at the end of every run.
int64_t NumbersOfBlock(const Bytes& block) {
  bool present[256] = {};
  int64_t runs = 0;
  for (size_t i = 0; i < block.size(); ++i) {
    present[block[i]] = true;
    runs += i == 0 || block[i] != block[i - 1] ? 1 : 0;
  }
  int64_t firsts = 0;
  for (int s = 0; s < 256; ++s) firsts += present[s] ? 1 : (s == 0 || present[s - 1] ? 2 : 0);
  return 1 + firsts + runs;
}

void Discard(void*, const uint8_t*, size_t) {}

int32_t ReadBlock(void* opaque, uint8_t* into, int32_t max, bool*) {
  return static_cast<int32_t>(std::fread(into, 1, static_cast<size_t>(max), static_cast<FILE*>(opaque)));
}

// The serial stage of the packing pipeline over the files, each its own stream.
double PackingSerialSeconds(const std::vector<std::string>& files) {
  PackPipeline* pipeline = CreatePackPipeline(static_cast<int32_t>(kBlockLimit), 2);
  EncoderContext* context = CreateEncoder(static_cast<int32_t>(kBlockLimit));
  if (pipeline == nullptr || context == nullptr) {
    std::fprintf(stderr, "bench_coder: out of memory\n");
    std::exit(1);
  }
  SetEncoderOutput(*context, Discard, nullptr);
  for (const std::string& path : files) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) continue;
    BeginEncodeStream(*context);
    if (PackStream(*pipeline, *context, ReadBlock, f) != kBlockOk) {
      std::fprintf(stderr, "bench_coder: packing %s failed\n", path.c_str());
      std::exit(1);
    }
    std::fclose(f);
  }
  const double seconds = PipelineSerialSeconds(*pipeline);
  DestroyEncoder(context);
  DestroyPackPipeline(pipeline);
  return seconds;
}

// Every block of the files: the replay of its records and the decoding of its coded form, the
// seconds of each summed (best of three per block), checked against the direct coding; then
// the packing pipeline's serial stage on the same files.
void MeasureSerialStages(const std::vector<std::string>& files) {
  double replaySeconds = 0, decodeSeconds = 0;
  long bytes = 0;
  int64_t numbers = 0, cycles = 0;
  bool sound = true;
  const CycleCounter counter;
  for (const std::string& path : files) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
      std::fprintf(stderr, "bench_coder: cannot read %s\n", path.c_str());
      std::exit(1);
    }
    Bytes text(kBlockLimit);
    for (size_t got; (got = std::fread(text.data(), 1, kBlockLimit, f)) > 0;) {
      Bytes part(text.begin(), text.begin() + static_cast<long>(got));
      int32_t primary = 0;
      const Bytes block = Transform(part, primary);
      const int32_t n = static_cast<int32_t>(block.size());
      std::vector<int32_t> positions(n + 1);
      Bytes symbols(n), decoded(n);
      models.symbolBuffer = symbols.data();
      models.wideQueue = DcWideQueueAvailable();
      Bytes coded;
      RcAttachOutput(rc, outputBuffer, sizeof outputBuffer, Append, &coded);
      CodeStream(block, primary, positions.data());
      size_t entries = 0;
      bool same = false;
      replaySeconds += MeasureReplay(block, primary, positions.data(), coded, &entries, &same);
      double best = 1e9;
      int64_t fewest = INT64_MAX;
      for (int round = 0; round < 3; ++round) {
        RcAttachInput(rc, coded.data(), coded.size(), true, nullptr, nullptr);
        const int64_t c0 = counter.Read();
        auto t0 = std::chrono::steady_clock::now();
        RcReset(rc);
        ResetModels(models);
        RcPrime(rc);
        int32_t got2 = DcDecodeBlock(rc, models, decoded.data(), n);
        best = std::min(best, Seconds(t0));
        fewest = std::min(fewest, counter.Read() - c0);
        sound = sound && same && got2 == n && decoded == block;
      }
      decodeSeconds += best;
      cycles += fewest;
      numbers += NumbersOfBlock(block);
      bytes += n;
    }
    std::fclose(f);
  }
  const double pipelineSeconds = PackingSerialSeconds(files);
  char perNumber[96] = "";
  if (numbers > 0) {
    const int n = std::snprintf(perNumber, sizeof perNumber, ", %lld numbers, %.1f ns a number",
                                static_cast<long long>(numbers), decodeSeconds * 1e9 / numbers);
    if (counter.Read() >= 0 && n > 0) {
      std::snprintf(perNumber + n, sizeof perNumber - static_cast<size_t>(n), ", %.1f cycles a number",
                    static_cast<double>(cycles) / numbers);
    }
  }
  std::printf("serial stage, %ld bytes in blocks of %zu: pack %.1f MB/s (replay %.1f MB/s with "
              "every record kept), unpack %.1f MB/s (decode%s)%s\n", bytes, kBlockLimit,
              bytes / 1e6 / pipelineSeconds, bytes / 1e6 / replaySeconds,
              bytes / 1e6 / decodeSeconds, perNumber, sound ? "" : "   ROUND TRIP FAILED");
}

Bytes ReadFile(const std::string& path) {
  Bytes out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  out.resize(kBlockLimit);
  out.resize(std::fread(out.data(), 1, kBlockLimit, f));
  std::fclose(f);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "-s") == 0) {
    MeasureSerialStages(std::vector<std::string>(argv + 2, argv + argc));
    return 0;
  }
  bool filesOnly = argc > 1 && std::strcmp(argv[1], "-f") == 0;
  std::vector<std::string> files(argv + 1 + (filesOnly ? 1 : 0), argv + argc);
#ifndef QUEN_HAVE_DIVSUFSORT
  std::printf("(suffix arrays by comparison sort: slow set-up)\n");
#endif
  for (const std::string& path : files) Measure(path.substr(path.find_last_of('/') + 1), ReadFile(path));
  if (filesOnly) return 0;
  std::mt19937 rng(5);
  Bytes noise(1 << 20), skewed(1 << 20);
  for (auto& c : noise) c = static_cast<uint8_t>(rng());
  for (auto& c : skewed) c = static_cast<uint8_t>('a' + __builtin_ctz(rng() | 1u << 12));
  auto bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  Measure("text-1M", bytes(gen::Text(1 << 20, 1)));
  Measure("records-1M", bytes(gen::Records(1 << 20, 2)));
  Measure("binary-1M", bytes(gen::BinaryTable(1 << 20, 3)));
  Measure("random-1M", noise);
  Measure("skewed-1M", skewed);
  return 0;
}
