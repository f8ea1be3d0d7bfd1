// SPDX-License-Identifier: MIT
// Speed of the forward transform on 4 MiB blocks of generated, real and adversarial data, with
// the suffix array of the same reversed blocks by libdivsufsort side by side when it is
// installed. Prints MB/s per block and the ratio of the slowest adversarial block's time to text's.
// Usage: bench_sort [repetitions [corpus directory [only this block]]]: without a corpus
//        directory the text is generated and no file is read; with one (../shared/corpus, say)
//        the text comes from its files, and licence texts, headers and programs of the machine
//        join the blocks.
//        bench_sort -f file [repetitions [block MiB]]: the transform alone on the first four
//        blocks of a file (4 MiB unless given), cut as packing cuts it; prints per block the best
//        time of the transform, whether it went to the fallback ("early": by the pace check,
//        before the budget ran out), and the best times of the fallback alone and of
//        libdivsufsort on the same reversed block, then the totals.
//        bench_sort -s file [repetitions [block MiB]]: as -f, the transform alone (no fallback,
//        no libdivsufsort) on every block of the file, for quick comparisons of two builds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "lib/context.h"
#include "support/generate.h"
#include "transform/morvel3.h"

#ifdef QUEN_HAVE_DIVSUFSORT
#include <divsufsort.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kBlock = 4u << 20;
EncoderContext* context = nullptr;  // the sort's buffers and tables
bool sortOnly = false;              // -s: the -f mode without the fallback and libdivsufsort

void AppendFile(Bytes& b, const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  Bytes f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t take = std::min(f.size(), limit - b.size());
  b.insert(b.end(), f.begin(), f.begin() + take);
}

// Regular files under dir (recursively), in sorted order, whose names pass keep.
void Walk(const std::string& dir, std::vector<std::string>& out, bool (*keep)(const std::string&),
          int depth) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) && depth > 0) Walk(path, out, keep, depth - 1);
    if (S_ISREG(st.st_mode) && keep(name)) out.push_back(path);
  }
}

Bytes FromFiles(const std::vector<std::string>& files) {
  Bytes b;
  for (const std::string& f : files) {
    if (b.size() >= kBlock) break;
    AppendFile(b, f, kBlock);
  }
  return b;
}

bool Any(const std::string&) { return true; }
bool Header(const std::string& n) { return n.size() > 2 && n.compare(n.size() - 2, 2, ".h") == 0; }

Bytes Text(const std::string& corpus) {
  std::vector<std::string> files;
  for (const char* n : {"alice29.txt", "asyoulik.txt", "lcet10.txt", "plrabn12.txt", "urls.10K",
                        "html"}) {
    files.push_back(corpus + "/" + n);
  }
  return FromFiles(files);
}

// Licence and copyright texts of the installed packages: real text full of long repeats.
Bytes Docs() {
  std::vector<std::string> docs;
  Walk("/usr/share/common-licenses", docs, Any, 0);
  Walk("/usr/share/doc", docs, [](const std::string& n) { return n == "copyright"; }, 1);
  return FromFiles(docs);
}

Bytes Fibonacci(size_t n) {
  std::string a = "a", b = "ab";
  while (b.size() < n) {
    std::string c = b + a;
    a = std::move(b);
    b = std::move(c);
  }
  return Bytes(b.begin(), b.begin() + n);
}

Bytes Periodic(const Bytes& unit, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = unit[i % unit.size()];
  return b;
}

Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(g());
  return b;
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct Result {
  double quen, fallback, divsufsort;
  bool aborted;  // the comparison sorts ran out of budget and the fallback finished the block
  bool agree;    // the comparison sorts and the fallback gave the same block and primary index
};

Result Time(const Bytes& block, int reps) {
  int32_t n = static_cast<int32_t>(block.size());
  Bytes out(block.size());
  Result best{1e30, 1e30, 0, false, false};
  int32_t primary = 0;
  for (int k = 0; k < reps; ++k) {
    std::memcpy(EncoderText(*context), block.data(), block.size());
    auto t0 = std::chrono::steady_clock::now();
    primary = BlockSortTransform(*context->block.sorter, EncoderText(*context), n, out.data());
    best.quen = std::min(best.quen, Seconds(t0, std::chrono::steady_clock::now()));
    best.aborted = context->block.sorter->sortAborted;
  }
  Bytes viaFallback(block.size());
  context->block.sorter->forceFallback = true;
  for (int k = 0; k < reps; ++k) {
    auto t0 = std::chrono::steady_clock::now();
    best.agree = BlockSortTransform(*context->block.sorter, EncoderText(*context), n, viaFallback.data()) == primary &&
                 viaFallback == out;
    best.fallback = std::min(best.fallback, Seconds(t0, std::chrono::steady_clock::now()));
  }
  context->block.sorter->forceFallback = false;
#ifdef QUEN_HAVE_DIVSUFSORT
  Bytes rev(block.rbegin(), block.rend());
  std::vector<saidx_t> sa(block.size());
  best.divsufsort = 1e30;
  for (int k = 0; k < reps; ++k) {
    auto t0 = std::chrono::steady_clock::now();
    divsufsort(rev.data(), sa.data(), n);
    best.divsufsort = std::min(best.divsufsort, Seconds(t0, std::chrono::steady_clock::now()));
  }
#endif
  return best;
}

// The -f mode: best times of every block of the file's first four blocks, and their sums.
int TimeFile(const char* path, int reps, size_t block) {
  Bytes data;
  AppendFile(data, path, sortOnly ? size_t{1} << 40 : 4 * block);
  if (data.empty()) return 1;
  context = CreateEncoder(static_cast<int32_t>(block));
  if (context == nullptr) return 1;
  BlockSorter& sorter = *context->block.sorter;
  Bytes out(block), viaFallback(block);
  double total = 0, totalFallback = 0, totalDss = 0;
  std::printf("%-6s %10s %10s %9s %11s %13s\n", "block", "bytes", "sort ms", "", "fallback ms",
              "divsufsort ms");
  for (size_t at = 0; at < data.size(); at += block) {
    size_t len = std::min(block, data.size() - at);
    const int32_t n = static_cast<int32_t>(len);
    double best = 1e30, bestFallback = sortOnly ? 0 : 1e30, bestDss = 0;
    bool aborted = false, early = false, agree = true;
    for (int k = 0; k < reps; ++k) {
      std::memcpy(EncoderText(*context), data.data() + at, len);
      auto t0 = std::chrono::steady_clock::now();
      int32_t primary = BlockSortTransform(sorter, EncoderText(*context), n, out.data());
      best = std::min(best, Seconds(t0, std::chrono::steady_clock::now()));
      aborted = sorter.sortAborted;
      early = sorter.switchedEarly;
      if (sortOnly) continue;
      sorter.forceFallback = true;
      t0 = std::chrono::steady_clock::now();
      agree = agree && BlockSortTransform(sorter, EncoderText(*context), n, viaFallback.data()) ==
                           primary &&
              std::memcmp(viaFallback.data(), out.data(), len) == 0;
      bestFallback = std::min(bestFallback, Seconds(t0, std::chrono::steady_clock::now()));
      sorter.forceFallback = false;
    }
#ifdef QUEN_HAVE_DIVSUFSORT
    Bytes rev(data.rend() - static_cast<std::ptrdiff_t>(at + len),
              data.rend() - static_cast<std::ptrdiff_t>(at));
    std::vector<saidx_t> sa(len);
    bestDss = sortOnly ? 0 : 1e30;
    for (int k = 0; k < (sortOnly ? 0 : reps); ++k) {
      auto t0 = std::chrono::steady_clock::now();
      divsufsort(rev.data(), sa.data(), n);
      bestDss = std::min(bestDss, Seconds(t0, std::chrono::steady_clock::now()));
    }
#endif
    std::printf("%-6zu %10zu %10.1f %9s %11.1f %13.1f %s\n", at / block, len, best * 1e3,
                early ? "early" : aborted ? "fallback" : "", bestFallback * 1e3, bestDss * 1e3,
                agree ? "" : "DIFFER");
    total += best;
    totalFallback += bestFallback;
    totalDss += bestDss;
  }
  const double ns = 1e9 / static_cast<double>(data.size());
  std::printf("%s: %zu bytes; ns/B: transform %.1f, fallback %.1f, divsufsort %.1f\n", path,
              data.size(), total * ns, totalFallback * ns, totalDss * ns);
  DestroyEncoder(context);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && (std::strcmp(argv[1], "-f") == 0 || std::strcmp(argv[1], "-s") == 0)) {
    sortOnly = argv[1][1] == 's';
    size_t block = argc > 4 ? static_cast<size_t>(std::atoi(argv[4])) << 20 : kBlock;
    return TimeFile(argv[2], argc > 3 ? std::atoi(argv[3]) : 3, block);
  }
  int reps = argc > 1 ? std::atoi(argv[1]) : 3;
  const bool real = argc > 2;
  struct Case {
    const char* name;
    Bytes block;
    bool adversarial;
  };
  Bytes repeat = Random(kBlock / 2, 9);
  Bytes half = repeat;
  repeat.insert(repeat.end(), half.begin(), half.end());
  auto bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  std::vector<Case> cases = {
      {"text", real ? Text(argv[2]) : bytes(gen::Text(kBlock, 1)), false},
      {"records", bytes(gen::Records(kBlock, 2)), false},
      {"binary table", bytes(gen::BinaryTable(kBlock, 3)), false},
      {"one byte", Bytes(kBlock, 'x'), true},
      {"period 2", Periodic({'a', 'b'}, kBlock), true},
      {"period 7", Periodic({'a', 'b', 'r', 'a', 'c', 'a', 'd'}, kBlock), true},
      {"1000-byte repeat", Periodic(Random(1000, 3), kBlock), true},
      {"fibonacci", Fibonacci(kBlock), true},
      {"random+repeat", repeat, true},
  };
  if (real) {
    std::vector<std::string> headers, bins;
    Walk("/usr/include", headers, Header, 3);
    Walk("/usr/bin", bins, Any, 0);
    cases.push_back({"docs", Docs(), false});
    cases.push_back({"source", FromFiles(headers), false});
    cases.push_back({"binaries", FromFiles(bins), false});
  }
  context = CreateEncoder(static_cast<int32_t>(kBlock));
  if (context == nullptr) return 1;
  std::printf("%-18s %10s %9s %8s %9s %11s %10s %6s\n", "block", "bytes", "MB/s", "budget", "fallback",
              "divsufsort", "time/dss", "check");
  double textTime = 0, worstAdversarial = 0;
  for (const Case& c : cases) {
    if (argc > 3 && std::strcmp(argv[3], c.name) != 0) continue;
    Result t = Time(c.block, reps);
    double mb = c.block.size() / 1e6;
    std::printf("%-18s %10zu %9.1f %8s %9.1f %11.1f %10.2f %6s\n", c.name, c.block.size(),
                mb / t.quen, t.aborted ? "out" : "kept", mb / t.fallback,
                t.divsufsort > 0 ? mb / t.divsufsort : 0.0,
                t.divsufsort > 0 ? t.quen / t.divsufsort : 0.0, t.agree ? "same" : "DIFFER");
    if (std::strcmp(c.name, "text") == 0) textTime = t.quen * kBlock / c.block.size();
    if (c.adversarial) worstAdversarial = std::max(worstAdversarial, t.quen);
  }
  std::printf("text is %.2f MB; slowest adversarial / text time per 4 MiB: %.2f\n",
              cases[0].block.size() / 1e6, worstAdversarial / textTime);
  DestroyEncoder(context);
  return 0;
}
