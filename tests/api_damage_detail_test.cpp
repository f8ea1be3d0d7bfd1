// SPDX-License-Identifier: MIT
// After every call that fails on a damaged or truncated stream, quen_decoder_error_detail names
// the damage: a sweep of bit flips and truncations of one stream, decoded one-shot, streamed in
// chunks, read from an archive pushed and pulled (with and without workers, and checked
// only). Every way must fail the same way and give the same damage. Only quen.h and the tests'
// generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "quen.h"
#include "support/generate.h"
#include "support/memory_io.h"

namespace {

constexpr uint32_t kBlock = 4096;

struct Outcome {
  int result;
  int damage;
  bool operator==(const Outcome& o) const { return result == o.result && damage == o.damage; }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << quen_error_message(o.result) << " / " << quen_damage_message(o.damage);
}

int DamageOf(const quen_decoder* d) {
  quen_error_detail detail{};
  EXPECT_EQ(quen_decoder_error_detail(d, &detail), QUEN_OK);
  return detail.damage;
}

std::string EncodeOnce(const std::string& data) {
  quen_encoder* e = quen_encoder_create(nullptr);
  EXPECT_EQ(quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, kBlock), QUEN_OK);
  std::string out(quen_encode_bound(data.size(), kBlock), '\0');
  size_t size = 0;
  EXPECT_EQ(quen_encode(e, &out[0], out.size(), &size, data.data(), data.size()), QUEN_OK);
  quen_encoder_free(e);
  out.resize(size);
  return out;
}

quen_decoder* Decoder() {
  quen_decoder* d = quen_decoder_create(nullptr);
  EXPECT_EQ(quen_decoder_set_param(d, QUEN_PARAM_BLOCK_SIZE, kBlock), QUEN_OK);
  return d;
}

Outcome OneShot(const std::string& coded, size_t capacity) {
  quen_decoder* d = Decoder();
  std::string out(capacity, '\0');
  size_t size = 0;
  Outcome o{quen_decode(d, &out[0], out.size(), &size, coded.data(), coded.size(), nullptr), 0};
  o.damage = DamageOf(d);
  quen_decoder_free(d);
  return o;
}

Outcome Streamed(const std::string& coded) {
  quen_decoder* d = Decoder();
  char room[1000];
  int r = QUEN_OK;
  for (size_t at = 0; !quen_is_error(r) && r != QUEN_STREAM_END;) {
    const size_t n = std::min<size_t>(777, coded.size() - at);
    quen_in_buffer in{coded.data() + at, n, 0};
    const int end = at + n == coded.size() ? QUEN_END : QUEN_CONTINUE;
    do {
      quen_out_buffer out{room, sizeof room, 0};
      r = quen_decode_stream(d, &out, &in, end);
    } while (r == QUEN_OK || r == QUEN_NEED_OUTPUT);
    at += in.pos;
    if (r == QUEN_NEED_INPUT && end == QUEN_END) break;
  }
  Outcome o{r, DamageOf(d)};
  quen_decoder_free(d);
  return o;
}

// An archive of one entry holding coded: the header, the entry's marker and name, the stream.
std::string ArchiveOf(const std::string& coded) {
  quen_encoder* e = quen_encoder_create(nullptr);
  EXPECT_EQ(quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, kBlock), QUEN_OK);
  quen_writer* w = quen_writer_create(e, 1);
  EXPECT_EQ(quen_writer_add_file(w, "f"), QUEN_OK);
  char room[256];
  std::string head;
  quen_in_buffer none{nullptr, 0, 0};
  int r;
  do {
    quen_out_buffer out{room, sizeof room, 0};
    r = quen_writer_write(w, &out, &none, QUEN_END);
    head.append(room, out.pos);
  } while (r == QUEN_NEED_OUTPUT);
  EXPECT_EQ(r, QUEN_STREAM_END);
  quen_writer_free(w);
  quen_encoder_free(e);
  // The empty file's stream is replaced by the one under test.
  const std::string empty = EncodeOnce("");
  EXPECT_GE(head.size(), empty.size());
  return head.substr(0, head.size() - empty.size()) + coded;
}

Outcome Pushed(const std::string& archive) {
  quen_decoder* d = quen_decoder_create(nullptr);
  quen_reader* r = quen_reader_create(d);
  quen_in_buffer in{archive.data(), archive.size(), 0};
  quen_entry entry{};
  int code = quen_reader_next_entry(r, &in, QUEN_END, &entry);
  EXPECT_EQ(code, QUEN_OK);
  char room[1000];
  while (code == QUEN_OK || code == QUEN_NEED_OUTPUT) {
    quen_out_buffer out{room, sizeof room, 0};
    code = quen_reader_read(r, &out, &in, QUEN_END);
  }
  Outcome o{code, DamageOf(d)};
  quen_reader_free(r);
  quen_decoder_free(d);
  return o;
}


// Pulled: through quen_reader_pull_data (workers threads, or flags QUEN_PULL_CHECK_ONLY), or,
// with skip, through quen_reader_pull_entry going over the entry's data to the next entry.
Outcome Pulled(const std::string& archive, unsigned threads, unsigned flags, bool skip = false) {
  quen_decoder* d = quen_decoder_create(nullptr);
  quen_reader* r = quen_reader_create(d);
  Cursor source{&archive};
  EXPECT_EQ(quen_reader_set_source(r, Cursor::Read, &source), QUEN_OK);
  EXPECT_EQ(quen_reader_pull_header(r, nullptr), QUEN_OK);
  EXPECT_EQ(quen_decoder_set_param(d, QUEN_PARAM_THREADS, threads), QUEN_OK);
  quen_entry entry{};
  EXPECT_EQ(quen_reader_pull_entry(r, &entry), QUEN_OK);
  const int code =
      skip ? quen_reader_pull_entry(r, &entry) : quen_reader_pull_data(r, Drop, nullptr, flags);
  Outcome o{code, DamageOf(d)};
  quen_reader_free(r);
  quen_decoder_free(d);
  return o;
}

TEST(ApiDamageDetail, EveryFailingCallNamesTheSameDamage) {
  const std::string data = gen::Text(5 * kBlock + 123, 21);
  const std::string coded = EncodeOnce(data);
  std::vector<std::string> damaged;
  Rng rng(2027);
  for (int i = 0; i < 120; ++i) {
    std::string s = coded;
    s[rng.Below(static_cast<uint32_t>(s.size()))] ^= static_cast<char>(1u << rng.Below(8));
    damaged.push_back(s);
  }
  for (size_t cut = 0; cut < coded.size(); cut += 1 + coded.size() / 40) {
    damaged.push_back(coded.substr(0, cut));
  }
  std::map<int, int> seen;  // damage -> how often
  for (size_t i = 0; i < damaged.size(); ++i) {
    const std::string& s = damaged[i];
    SCOPED_TRACE("case " + std::to_string(i));
    const Outcome reference = Streamed(s);
    if (!quen_is_error(reference.result)) {
      // A flip the stream survives decodes whole (only bytes after it were changed, or it
      // changed nothing the decoder checks); the archive paths must agree.
      EXPECT_EQ(reference.damage, QUEN_DAMAGE_NONE);
      continue;
    }
    ASSERT_TRUE(reference.result == QUEN_ERROR_DAMAGED || reference.result == QUEN_ERROR_TRUNCATED)
        << reference;
    EXPECT_NE(reference.damage, QUEN_DAMAGE_NONE) << reference;
    EXPECT_EQ(reference.result == QUEN_ERROR_TRUNCATED, reference.damage == QUEN_DAMAGE_TRUNCATED)
        << reference;
    ++seen[reference.damage];
    EXPECT_EQ(OneShot(s, data.size() + 64), reference);
    const std::string archive = ArchiveOf(s);
    EXPECT_EQ(Pushed(archive), reference);
    EXPECT_EQ(Pulled(archive, 0, 0), reference);
    EXPECT_EQ(Pulled(archive, 2, 0), reference);
    // Checking without the walk cannot see a broken chain: it goes on and may find a later
    // block's damage, or none.
    const Outcome checkedOnly = Pulled(archive, 0, QUEN_PULL_CHECK_ONLY);
    const Outcome skipped = Pulled(archive, 0, 0, true);
    for (const Outcome& checked : {checkedOnly, skipped}) {
      if (reference.damage != QUEN_DAMAGE_CHAIN) {
        EXPECT_EQ(checked, reference);
      } else if (checked.result != QUEN_STREAM_END) {
        EXPECT_EQ(checked.result, QUEN_ERROR_DAMAGED) << checked;
        EXPECT_NE(checked.damage, QUEN_DAMAGE_NONE) << checked;
      }
    }
  }
  // The sweep reaches truncation and several kinds of damage.
  EXPECT_GT(seen[QUEN_DAMAGE_TRUNCATED], 10);
  EXPECT_GE(seen.size(), 3u);
}

// A later good call clears what an earlier failure found; a reset does too.
TEST(ApiDamageDetail, ASoundDecodeOrAResetClearsTheDetail) {
  const std::string data = gen::Text(3 * kBlock, 5);
  const std::string coded = EncodeOnce(data);
  quen_decoder* d = Decoder();
  std::string out(data.size(), '\0');
  size_t size = 0;
  const std::string cut = coded.substr(0, coded.size() / 2);
  ASSERT_EQ(quen_decode(d, &out[0], out.size(), &size, cut.data(), cut.size(), nullptr),
            QUEN_ERROR_TRUNCATED);
  EXPECT_EQ(DamageOf(d), QUEN_DAMAGE_TRUNCATED);
  ASSERT_EQ(quen_decode(d, &out[0], out.size(), &size, coded.data(), coded.size(), nullptr),
            QUEN_OK);
  EXPECT_EQ(DamageOf(d), QUEN_DAMAGE_NONE);
  ASSERT_EQ(quen_decode(d, &out[0], out.size(), &size, cut.data(), cut.size(), nullptr),
            QUEN_ERROR_TRUNCATED);
  ASSERT_EQ(quen_decoder_reset(d), QUEN_OK);
  EXPECT_EQ(DamageOf(d), QUEN_DAMAGE_NONE);
  quen_decoder_free(d);
}

}  // namespace
