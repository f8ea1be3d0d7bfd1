// SPDX-License-Identifier: MIT
// The distance coder in both directions: the fixed vectors, the distances it stores against
// their definition, whole stored files against a straightforward list of the numbers they must
// hold, round trips of many block shapes, and damaged or cut streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "coder/distance.h"
#include "coder/models.h"
#include "coder/rangecoder.h"
#include "common/status.h"
#include "support/generate.h"
#include "support/streams.h"

namespace {

struct Block {
  Bytes symbols;  // the transformed block
  int32_t primary;
};

// The numbers of one block by their definitions: length, first positions with absent runs,
// then for every run end the distance to the next occurrence less the distinct values between.
std::vector<Num> ReferenceNumbers(const Bytes& x) {
  const int32_t n = static_cast<int32_t>(x.size());
  std::vector<Num> out{{n, 0, 0}};
  std::vector<int32_t> first(256, -1);
  for (int32_t i = n - 1; i >= 0; --i) first[x[i]] = i;
  for (int32_t s = 0; s < 256; ++s) {
    if (first[s] >= 0) {
      out.push_back({first[s] + 1, s, 0});
      continue;
    }
    int32_t r = 0;
    while (s + r + 1 < 256 && first[s + r + 1] < 0) ++r;
    out.push_back({0, s, 0});
    out.push_back({r, 0, 0});
    s += r;
  }
  for (int32_t p = 0; p < n; ++p) {
    if (p + 1 < n && x[p + 1] == x[p]) continue;  // not a run end
    int32_t q = p + 1;
    std::set<uint8_t> between;
    while (q < n && x[q] != x[p]) between.insert(x[q++]);
    int32_t flag = p >= 1 && x[p - 1] == x[p] ? 1 : 0;
    out.push_back({q - p - 1 - static_cast<int32_t>(between.size()), x[p], flag});
  }
  return out;
}

Bytes ReferenceStream(const std::vector<Block>& blocks) {
  std::vector<std::vector<Num>> segments;
  for (const Block& b : blocks) {
    segments.push_back(ReferenceNumbers(b.symbols));
    segments.back().push_back({b.primary, 0, 0});
  }
  segments.push_back({{0, 0, 0}});
  return EncodeSegments(segments);
}

// Codes a stored file through the distance coder; distances receives each block's position
// array as DcFinishBlock left it.
Bytes EncodeFile(const std::vector<Block>& blocks, std::vector<std::vector<int32_t>>* distances) {
  StartOutput();
  RcReset(rc);
  for (const Block& b : blocks) {
    const int32_t n = static_cast<int32_t>(b.symbols.size());
    std::vector<int32_t> positions(n + 1, 12345);
    Bytes symbolBuffer(n);
    models.symbolBuffer = symbolBuffer.data();
    ResetModels(models);
    DcStartBlock(rc, models, positions.data(), n);
    for (uint8_t x : b.symbols) DcEncodeSymbol(models, x);
    DcFinishBlock(rc, models);
    EncodeNumber(rc, models, b.primary, 0, 0);
    EXPECT_EQ(symbolBuffer, b.symbols);
    EXPECT_EQ(positions[n], 12345) << "wrote past the current position";
    // Every listed value knows its band, which keeps a move to the front short.
    int32_t misplaced = 0;
    for (int32_t k = 0; k < models.listCount; ++k) misplaced += models.band[models.recent[k]] != k / 16;
    EXPECT_EQ(misplaced, 0);
    if (distances) distances->emplace_back(positions.begin(), positions.begin() + n);
  }
  ResetModels(models);
  DcStartBlock(rc, models, nullptr, 0);
  FlushOutput();
  models.symbolBuffer = nullptr;
  Bytes bytes = Output();
  return bytes;
}

constexpr uint8_t kGuard = 0xA5;
constexpr int32_t kGuardBytes = 64;

// Decodes a whole stored file; checks every block, the end block and that exactly the stream's
// bytes were read.
void ExpectFileDecodes(const Bytes& bytes, const std::vector<Block>& blocks, int32_t capacity) {
  StartInput(bytes);
  rc.status = kStatusOk;
  RcReset(rc);
  std::vector<uint8_t> text(capacity + kGuardBytes, kGuard);
  for (size_t i = 0; i <= blocks.size(); ++i) {
    ResetModels(models);
    if (!rc.primed) RcPrime(rc);
    int32_t n = DcDecodeBlock(rc, models, text.data(), capacity);
    if (i == blocks.size()) {
      EXPECT_EQ(n, 0);
      break;
    }
    ASSERT_EQ(n, static_cast<int32_t>(blocks[i].symbols.size())) << "block " << i;
    EXPECT_EQ(SameBytes(Bytes(text.begin(), text.begin() + n), blocks[i].symbols), "") << i;
    EXPECT_EQ(DecodeNumber(rc, models, 0, 0), blocks[i].primary);
  }
  for (int32_t i = capacity; i < capacity + kGuardBytes; ++i) ASSERT_EQ(text[i], kGuard);
  EXPECT_EQ(InputConsumed(), static_cast<long>(bytes.size()));
  EXPECT_EQ(rc.status, kStatusOk);
  EXPECT_FALSE(rc.pastEnd);
}

Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

struct Vector {
  const char* symbols;    // the transformed block
  int32_t primary;
  std::vector<Num> nums;  // the block's numbers and the primary index
  Bytes bytes;            // the whole stored file
};

const std::vector<Vector>& Vectors() {
  static const std::vector<Vector> vectors = {
    {"nnbaaa", 2,
     {{6, 0, 0}, {0, 0, 0}, {96, 0, 0}, {4, 97, 0}, {3, 98, 0}, {0, 99, 0}, {10, 0, 0},
      {1, 110, 0}, {0, 111, 0}, {144, 0, 0}, {2, 110, 1}, {2, 98, 0}, {0, 97, 1}, {2, 0, 0}},
     {0x60, 0xD8, 0x92, 0x80, 0xA1, 0xB7, 0xEB, 0xBC, 0x25, 0x95, 0xD0, 0x5A, 0x37}},
    {"\x78", 0,
     {{1, 0, 0}, {0, 0, 0}, {119, 0, 0}, {1, 120, 0}, {0, 121, 0}, {134, 0, 0}, {0, 120, 0},
      {0, 0, 0}},
     {0x10, 0xC1, 0x6E, 0x7F, 0xC1, 0x6D, 0x0E, 0x00, 0x00, 0x00}},
  };
  return vectors;
}

TEST(DistanceCoder, VectorsCodeTheirNumbersBitExactAndDecodeBack) {
  for (const Vector& v : Vectors()) {
    SCOPED_TRACE(v.symbols);
    const Block block{Text(v.symbols), v.primary};
    EXPECT_EQ(EncodeFile({block}, nullptr), v.bytes);
    // The listed numbers alone, coded in their contexts, give the same bytes.
    EXPECT_EQ(EncodeSegments({v.nums, {{0, 0, 0}}}), v.bytes);
    std::vector<Num> ref = ReferenceNumbers(block.symbols);
    ref.push_back({block.primary, 0, 0});
    EXPECT_TRUE(ref == v.nums);
    ExpectFileDecodes(v.bytes, {block}, 16);
  }
}

TEST(DistanceCoder, StoresTheDistanceOfEveryRunEnd) {
  struct Case {
    Bytes block;
    std::vector<int32_t> positions;
  };
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  const Case cases[] = {
      {Text("aaba"), {-1, 0, 0, 0}},
      {Text("nnbaaa"), {-1, 2, 2, -1, -1, 0}},
      {Text("xxxxx"), {-1, -1, -1, -1, 0}},
      {Text("ababab"), {0, 0, 0, 0, 0, 0}},
      {Text("aaaaz"), {-1, -1, -1, 0, 0}},  // z only at n - 1
      {Text("abba"), {1, -1, 0, 0}},
      {all, std::vector<int32_t>(256, 0)},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<int32_t>> got;
    EncodeFile({{c.block, 0}}, &got);
    EXPECT_EQ(got[0], c.positions) << std::string(c.block.begin(), c.block.end());
  }
}

// Blocks of many shapes, among them all 256 values with values fetched from index 255 (the
// recency list's last slot, so one value crosses each of the 15 band borders).
std::vector<Block> Shapes() {
  std::mt19937 rng(3);
  std::vector<Block> out;
  auto add = [&out, &rng](Bytes b) {
    int32_t primary = b.empty() ? 0 : static_cast<int32_t>(rng() % b.size());
    out.push_back({std::move(b), primary});
  };
  add({0});
  add({255, 255});
  add({0, 255});
  for (int alphabet : {2, 3, 16, 17, 40, 256}) {
    for (int32_t n : {1, 2, 31, 700, 3000}) {
      Bytes b(n);
      for (auto& c : b) c = static_cast<uint8_t>(rng() % alphabet * (256 / alphabet));
      add(b);
    }
  }
  Bytes cycle, reversed, runs, skewed, bands;
  for (int k = 0; k < 5; ++k)
    for (int v = 0; v < 256; ++v) {
      cycle.push_back(static_cast<uint8_t>(v));
      reversed.push_back(static_cast<uint8_t>(255 - v));
    }
  while (runs.size() < 4000) runs.insert(runs.end(), 1 + rng() % 50, static_cast<uint8_t>(rng()));
  while (skewed.size() < 4000) skewed.push_back(static_cast<uint8_t>(__builtin_ctz(rng() | 1u << 20) * 12));
  // Values at varying depths of the list, crossing a varying number of bands.
  for (int v = 0; v < 256; ++v) bands.push_back(static_cast<uint8_t>(v));
  for (int i = 0; i < 3000; ++i) bands.push_back(static_cast<uint8_t>(rng() % 256));
  add(cycle);
  add(reversed);
  add(runs);
  add(skewed);
  add(bands);
  Bytes lateValue(900, 'q');
  lateValue.push_back('!');
  add(lateValue);
  return out;
}

TEST(DistanceCoder, ManyShapesMatchTheDefinitionsAndRoundTrip) {
  for (const Block& b : Shapes()) {
    SCOPED_TRACE(testing::Message() << "n " << b.symbols.size() << " first " << int(b.symbols[0]));
    std::vector<std::vector<int32_t>> got;
    Bytes bytes = EncodeFile({b}, &got);
    EXPECT_EQ(bytes, ReferenceStream({b}));
    ExpectFileDecodes(bytes, {b}, static_cast<int32_t>(b.symbols.size()));
  }
}

TEST(DistanceCoder, SeveralBlocksShareOneStreamAndTheEmptyFileIsOneNumber) {
  std::vector<Block> blocks = Shapes();
  blocks.resize(12);
  Bytes bytes = EncodeFile(blocks, nullptr);
  EXPECT_EQ(bytes, ReferenceStream(blocks));
  ExpectFileDecodes(bytes, blocks, 3000);

  Bytes empty = EncodeFile({}, nullptr);
  EXPECT_EQ(empty, (Bytes{0, 0, 0, 0}));
  ExpectFileDecodes(empty, {}, 8);  // also: the text buffer stays untouched
}

// Damaged blocks, each made of numbers that no sound block holds.
TEST(DistanceCoder, DamagedBlocksAreRefusedWithTheirStatus) {
  auto absentFrom = [](int32_t s) { return std::vector<Num>{{0, s, 0}, {255 - s, 0, 0}}; };
  auto join = [](std::vector<Num> a, const std::vector<Num>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    std::vector<Num> nums;
    int32_t capacity;
    Status status;
  };
  const Case cases[] = {
      {"length above the block size", {{100, 0, 0}}, 99, kStatusBadLength},
      {"first position at n", {{4, 0, 0}, {5, 0, 0}}, 8, kStatusBadFirst},
      {"huge first position", {{4, 0, 0}, {1 << 28, 0, 0}}, 8, kStatusBadFirst},
      {"two values first at 0", {{4, 0, 0}, {1, 0, 0}, {1, 1, 0}}, 8, kStatusDuplicateFirst},
      {"absent run past 255", {{4, 0, 0}, {1, 0, 0}, {0, 1, 0}, {255, 0, 0}}, 8, kStatusBadAbsentRun},
      {"every value absent", join({{4, 0, 0}}, absentFrom(0)), 8, kStatusNoStart},
      {"nothing first at 0", join({{4, 0, 0}, {3, 0, 0}}, absentFrom(1)), 8, kStatusNoStart},
      {"distance past the end",
       join({{4, 0, 0}, {1, 0, 0}, {3, 1, 0}}, join(absentFrom(2), {{1000000, 0, 1}})), 8,
       kStatusBadRun},
      {"huge distance", join({{4, 0, 0}, {1, 0, 0}, {3, 1, 0}}, join(absentFrom(2), {{(1 << 29) + 5, 0, 1}})),
       8, kStatusBadRun},
      // "0001": value 1 does not recur, so its distance must be 0; 1 would queue it past the
      // block's end, where nothing reads it again.
      {"distance past the end for a value that does not recur",
       join({{4, 0, 0}, {1, 0, 0}, {4, 1, 0}}, join(absentFrom(2), {{0, 0, 1}, {1, 1, 0}})), 8,
       kStatusBadRun},
      // d = 3 is allowed at pos 1, but puts value 0 behind value 1 at 5: value 1's run would
      // then end at 5 > n.
      {"run end past the block",
       join({{4, 0, 0}, {1, 0, 0}, {2, 1, 0}}, join(absentFrom(2), {{3, 0, 0}})), 8, kStatusBadRun},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = EncodeSegments({c.nums});
    StartDecoding(bytes);
    std::vector<uint8_t> text(c.capacity + kGuardBytes, kGuard);
    EXPECT_EQ(DcDecodeBlock(rc, models, text.data(), c.capacity), -1);
    EXPECT_EQ(rc.status, c.status) << StatusMessage(rc.status);
    for (int32_t i = 4; i < c.capacity + kGuardBytes; ++i) ASSERT_EQ(text[i], kGuard) << i;
  }
  rc.status = kStatusOk;
}

// Decodes whatever the bytes hold as one stored file, the way the unpacker does; returns the
// status. Checks that no block claims more than capacity and nothing lands behind it.
Status DecodeAnything(const Bytes& bytes, int32_t capacity) {
  StartInput(bytes);
  rc.status = kStatusOk;
  RcReset(rc);
  std::vector<uint8_t> text(capacity + kGuardBytes, kGuard);
  for (int block = 0; block < 1000; ++block) {
    ResetModels(models);
    if (!rc.primed) RcPrime(rc);
    int32_t n = DcDecodeBlock(rc, models, text.data(), capacity);
    EXPECT_GE(n, -1);
    EXPECT_LE(n, capacity);
    if (n < 0) {
      EXPECT_NE(rc.status, kStatusOk);
      break;
    }
    if (n == 0 || rc.status != kStatusOk) break;
    DecodeNumber(rc, models, 0, 0);
    if (rc.status != kStatusOk) break;
  }
  for (int32_t i = capacity; i < capacity + kGuardBytes; ++i) EXPECT_EQ(text[i], kGuard);
  EXPECT_LE(InputConsumed(), static_cast<long>(bytes.size()));
  Status s = rc.status;
  rc.status = kStatusOk;
  return s;
}

TEST(DistanceCoder, EveryCutOfAStreamEndsInTheTruncatedStatus) {
  std::vector<Bytes> streams = {Vectors()[0].bytes, Vectors()[1].bytes};
  Block b = Shapes()[20];
  streams.push_back(EncodeFile({b}, nullptr));
  for (const Bytes& full : streams) {
    for (size_t cut = 0; cut < full.size(); ++cut) {
      Bytes part(full.begin(), full.begin() + static_cast<long>(cut));
      EXPECT_EQ(DecodeAnything(part, 3000), kStatusTruncated) << "cut at " << cut << " of " << full.size();
    }
  }
}

TEST(DistanceCoder, FlippedBitsAndNoiseNeverLeaveTheBuffers) {
  std::vector<Bytes> streams = {Vectors()[0].bytes};
  std::vector<Block> shapes = Shapes();
  streams.push_back(EncodeFile({shapes[8]}, nullptr));   // 31 symbols of 16 values
  streams.push_back(EncodeFile({shapes[29]}, nullptr));  // 1280-symbol cycle
  int damaged = 0, runs = 0;
  for (const Bytes& full : streams) {
    for (size_t bit = 0; bit < full.size() * 8; bit += full.size() > 64 ? 7 : 1) {
      Bytes flipped = full;
      flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      damaged += DecodeAnything(flipped, 1300) != kStatusOk;
      ++runs;
    }
  }
  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) {
    Bytes noise(8 + rng() % 200);
    for (auto& c : noise) c = static_cast<uint8_t>(rng());
    damaged += DecodeAnything(noise, 1 + static_cast<int32_t>(rng() % 2000)) != kStatusOk;
    ++runs;
  }
  // Most damage is found; a flip can also yield another sound-looking file.
  EXPECT_GT(damaged, runs / 2);
}

// The decoder's queue has two forms: eight entries a step, and sixteen with AVX2 where the
// processor has it (the form every other test here then uses). The narrow form must decode
// every shape, and end every damaged stream, as the wide one does.
TEST(DistanceCoder, BothQueueFormsDecodeAlike) {
  if (!models.wideQueue) GTEST_SKIP() << "no AVX2 here: the other tests use the only form";
  std::vector<Bytes> damaged;
  for (const Block& b : Shapes()) {
    SCOPED_TRACE(testing::Message() << "n " << b.symbols.size() << " first " << int(b.symbols[0]));
    Bytes bytes = EncodeFile({b}, nullptr);
    models.wideQueue = false;
    ExpectFileDecodes(bytes, {b}, static_cast<int32_t>(b.symbols.size()));
    models.wideQueue = true;
    for (size_t bit = 0; bit < bytes.size() * 8; bit += 61) {
      damaged.push_back(bytes);
      damaged.back()[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
  }
  int differ = 0, found = 0;
  for (const Bytes& d : damaged) {
    const Status wide = DecodeAnything(d, 5000);
    models.wideQueue = false;
    const Status narrow = DecodeAnything(d, 5000);
    models.wideQueue = true;
    differ += wide != narrow;
    found += wide != kStatusOk;
  }
  EXPECT_EQ(differ, 0) << "of " << damaged.size();
  EXPECT_GT(found, 0);
}

}  // namespace
