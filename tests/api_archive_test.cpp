// SPDX-License-Identifier: MIT
// Archives through the public API: the writer gives the program's archive byte for byte, the
// reader gives back markers, names and data in any chunking, and every way an archive can be
// wrong comes back as its own code. Only quen.h and the tests' helpers are used.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "quen.h"
#include "support/generate.h"
#include "support/quen_run.h"

namespace {

struct File {
  std::string name;  // empty: a missing entry
  std::string data;
};

// Hands out through outputs of outChunk bytes whatever step writes, until it stops asking.
template <typename Step>
int Drain(std::string* archive, size_t outChunk, Step step) {
  std::string room(outChunk, '\0');
  int r;
  do {
    quen_out_buffer out{&room[0], room.size(), 0};
    r = step(&out);
    archive->append(room, 0, out.pos);
  } while (r == QUEN_NEED_OUTPUT);
  return r;
}

std::string WriteArchive(uint32_t blockSize, const std::vector<File>& files, size_t outChunk = 4096) {
  quen_encoder* e = quen_encoder_create(nullptr);
  EXPECT_EQ(quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, blockSize), QUEN_OK);
  quen_writer* w = quen_writer_create(e, static_cast<unsigned>(files.size()));
  std::string archive;
  for (const File& f : files) {
    if (f.name.empty()) {
      EXPECT_EQ(quen_writer_add_missing(w), QUEN_OK);
      continue;
    }
    EXPECT_EQ(quen_writer_add_file(w, f.name.c_str()), QUEN_OK);
    quen_in_buffer in{f.data.data(), f.data.size(), 0};
    int r = Drain(&archive, outChunk, [&](quen_out_buffer* out) {
      int s = quen_writer_write(w, out, &in, QUEN_END);
      return s == QUEN_OK ? QUEN_NEED_OUTPUT : s;
    });
    EXPECT_EQ(r, QUEN_STREAM_END);
  }
  EXPECT_EQ(Drain(&archive, outChunk, [&](quen_out_buffer* out) { return quen_writer_finish(w, out); }),
            QUEN_STREAM_END);
  quen_writer_free(w);
  quen_encoder_free(e);
  return archive;
}

struct Listing {
  std::vector<quen_entry> entries;
  std::vector<std::string> data;  // per entry; empty for a missing one
  int result = QUEN_OK;           // what ended the reading
  quen_entry last{};              // the entry of the final result
  std::string unused;             // with QUEN_ERROR_TRAILING_BYTES: what the reader held
};

// Reads archive in chunks of inChunk bytes, each entry's data into outputs of outChunk bytes;
// readData false skips every entry's data.
Listing ReadArchive(const std::string& archive, size_t inChunk, size_t outChunk = 4096,
                    bool readData = true, uint64_t memoryLimit = 0) {
  quen_decoder* d = quen_decoder_create(nullptr);
  quen_decoder_set_param(d, QUEN_PARAM_MEMORY_LIMIT, memoryLimit);
  quen_reader* reader = quen_reader_create(d);
  Listing list;
  size_t at = 0;
  std::string room(outChunk, '\0');
  quen_in_buffer in{archive.data(), 0, 0};
  auto refill = [&] {  // the next chunk once in is used up; true when it is the last
    if (in.pos == in.size) {
      at += in.size;
      in = quen_in_buffer{archive.data() + at, std::min(inChunk, archive.size() - at), 0};
    }
    return at + in.size == archive.size() ? QUEN_END : QUEN_CONTINUE;
  };
  for (;;) {
    quen_entry e{};
    int r = quen_reader_next_entry(reader, &in, refill(), &e);
    if (r == QUEN_NEED_INPUT) continue;
    if (r != QUEN_OK) {
      list.result = r;
      list.last = e;
      break;
    }
    list.entries.push_back(e);
    list.data.emplace_back();
    if (e.marker == 0xFF || !readData) continue;
    do {
      quen_out_buffer out{&room[0], room.size(), 0};
      r = quen_reader_read(reader, &out, &in, refill());
      list.data.back().append(room, 0, out.pos);
    } while (r == QUEN_OK || r == QUEN_NEED_OUTPUT || r == QUEN_NEED_INPUT);
    if (r != QUEN_STREAM_END) {
      list.result = r;
      break;
    }
  }
  if (list.result == QUEN_ERROR_TRAILING_BYTES) {
    const void* held = nullptr;
    size_t size = 0;
    EXPECT_EQ(quen_reader_unused(reader, &held, &size), QUEN_OK);
    list.unused.assign(static_cast<const char*>(held), size);
    list.unused.append(archive, at + in.pos, std::string::npos);
  }
  quen_reader_free(reader);
  quen_decoder_free(d);
  return list;
}

std::vector<File> SampleFiles() {
  return {{"notes.txt", gen::Text(30000, 1)}, {"", ""}, {"empty", ""},
          {"dir/noise.bin", gen::Noise(9000, 2)}, {"exact", gen::Records(8192, 3)}};
}

TEST(ApiArchive, TheWriterGivesTheProgramsArchiveByteForByte) {
  ScratchDir dir;
  std::vector<std::string> args = {"e", "-b8k", "out.q"};
  for (const File& f : SampleFiles()) {
    std::string name = f.name.empty() ? "absent" : f.name;
    if (!f.name.empty()) {
      const size_t slash = name.find('/');
      if (slash != std::string::npos) mkdir(dir.Join(name.substr(0, slash)).c_str(), 0700);
      dir.Write(name, f.data);
    }
    args.push_back(name);
  }
  QuenResult run = RunQuenIn(dir, args);
  EXPECT_EQ(run.status, 1) << run.output;  // the absent file makes the run partial
  for (size_t outChunk : {size_t{1}, size_t{7}, size_t{4096}}) {
    EXPECT_EQ(SameBytes(WriteArchive(8192, SampleFiles(), outChunk), dir.Read("out.q")), "")
        << outChunk;
  }
}

TEST(ApiArchive, TheReaderGivesEveryEntryInAnyChunking) {
  const std::vector<File> files = SampleFiles();
  const std::string archive = WriteArchive(8192, files);
  for (size_t inChunk : {size_t{1}, size_t{13}, size_t{65536}}) {
    for (size_t outChunk : {size_t{1}, size_t{4096}}) {
      SCOPED_TRACE("in " + std::to_string(inChunk) + " out " + std::to_string(outChunk));
      Listing list = ReadArchive(archive, inChunk, outChunk);
      EXPECT_EQ(list.result, QUEN_STREAM_END) << quen_error_message(list.result);
      ASSERT_EQ(list.entries.size(), files.size());
      for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(list.entries[i].index, i + 1);
        EXPECT_EQ(list.entries[i].count, files.size());
        EXPECT_EQ(list.entries[i].marker, files[i].name.empty() ? 0xFF : 0x00);
        EXPECT_EQ(std::string(list.entries[i].name), files[i].name);
        EXPECT_EQ(SameBytes(list.data[i], files[i].data), "") << i;
      }
    }
  }
  // Skipped data still finds the next entry.
  Listing names = ReadArchive(archive, 13, 4096, false);
  EXPECT_EQ(names.result, QUEN_STREAM_END);
  ASSERT_EQ(names.entries.size(), files.size());
  EXPECT_STREQ(names.entries[4].name, "exact");
}

TEST(ApiArchive, DamagedAndUnusualArchivesGiveTheirOwnCodes) {
  const std::string sound = WriteArchive(4096, {{"a", gen::Text(5000, 4)}});
  std::string longName(250, 'n');
  std::string withLongName = ArchiveHeader(4096, 1) + '\0' + longName + '\0';
  withLongName += sound.substr(10 + 3);  // the stream of "a"
  struct Case {
    const char* what;
    std::string archive;
    int result;
    unsigned index = 0;  // of the final result's entry (incomplete, unended name)
    unsigned count = 0;
  } cases[] = {
      {"short signature", "!qu", QUEN_ERROR_SIGNATURE},
      {"wrong signature", "!quem" + sound.substr(5), QUEN_ERROR_SIGNATURE},
      {"short block size", "!quen\x01", QUEN_ERROR_BLOCK_SIZE},
      {"block size 0", ArchiveHeader(0, 0), QUEN_ERROR_BLOCK_SIZE},
      {"block size past 256 MiB", ArchiveHeader(QUEN_MAX_BLOCK_SIZE + 1, 0), QUEN_ERROR_BLOCK_SIZE},
      {"256 MiB over the limit", ArchiveHeader(QUEN_MAX_BLOCK_SIZE, 1), QUEN_ERROR_MEMORY_LIMIT},
      {"no count", ArchiveHeader(4096, 0).substr(0, 9), QUEN_ERROR_INCOMPLETE},
      {"ends before entry 2 of 3", ArchiveHeader(4096, 3) + '\xff', QUEN_ERROR_INCOMPLETE, 2, 3},
      {"name with no end", ArchiveHeader(4096, 2) + "\xff" + '\0' + "abc", QUEN_ERROR_NAME_UNENDED, 2, 2},
      {"cut stream", sound.substr(0, sound.size() - 2), QUEN_ERROR_TRUNCATED},
      {"stream for smaller blocks", ArchiveHeader(100, 1) + sound.substr(10), QUEN_ERROR_DAMAGED},
      {"bytes after the last entry", sound + "xyz", QUEN_ERROR_TRAILING_BYTES},
      {"no entries", ArchiveHeader(4096, 0), QUEN_STREAM_END},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{65536}}) {
      Listing list = ReadArchive(c.archive, chunk, 4096, true, uint64_t{1} << 30);
      EXPECT_EQ(list.result, c.result) << c.what << " chunk " << chunk << ": "
                                       << quen_error_message(list.result);
      if (c.result == QUEN_ERROR_INCOMPLETE || c.result == QUEN_ERROR_NAME_UNENDED) {
        EXPECT_EQ(list.last.index, c.index) << c.what;
        EXPECT_EQ(list.last.count, c.count) << c.what;
      }
      if (c.result == QUEN_ERROR_TRAILING_BYTES) {
        EXPECT_EQ(list.unused, "xyz") << chunk;
      }
    }
  }
  // A name over 198 bytes: its first 198 bytes and the flag, then the data as usual.
  Listing list = ReadArchive(withLongName, 13);
  EXPECT_EQ(list.result, QUEN_STREAM_END);
  ASSERT_EQ(list.entries.size(), 1u);
  EXPECT_EQ(list.entries[0].name_too_long, 1);
  EXPECT_EQ(std::string(list.entries[0].name), longName.substr(0, QUEN_MAX_NAME_LENGTH));
  EXPECT_EQ(list.data[0], gen::Text(5000, 4));
}

TEST(ApiArchive, TheWriterRefusesCallsOutOfOrderAndLongNames) {
  quen_encoder* e = quen_encoder_create(nullptr);
  EXPECT_EQ(quen_writer_create(e, QUEN_MAX_ENTRIES + 1), nullptr);
  EXPECT_EQ(quen_writer_create(nullptr, 1), nullptr);
  quen_writer* w = quen_writer_create(e, 2);
  char room[64];
  quen_out_buffer out{room, sizeof room, 0};
  quen_in_buffer in{"x", 1, 0};
  EXPECT_EQ(quen_writer_write(w, &out, &in, QUEN_END), QUEN_ERROR_STAGE);  // no entry open
  EXPECT_EQ(quen_writer_add_file(w, std::string(QUEN_MAX_NAME_LENGTH + 1, 'a').c_str()),
            QUEN_ERROR_NAME_TOO_LONG);
  EXPECT_EQ(quen_writer_add_file(w, std::string(QUEN_MAX_NAME_LENGTH, 'a').c_str()), QUEN_OK);
  EXPECT_EQ(quen_writer_add_missing(w), QUEN_ERROR_STAGE);  // the data comes first
  EXPECT_EQ(quen_writer_finish(w, &out), QUEN_ERROR_STAGE);
  int r;
  do {
    out.pos = 0;
    r = quen_writer_write(w, &out, &in, QUEN_END);
  } while (r == QUEN_NEED_OUTPUT);
  EXPECT_EQ(r, QUEN_STREAM_END);
  EXPECT_EQ(quen_writer_finish(w, &out), QUEN_ERROR_STAGE);  // one entry of two
  EXPECT_EQ(quen_writer_add_missing(w), QUEN_OK);
  EXPECT_EQ(quen_writer_add_missing(w), QUEN_ERROR_STAGE);  // all are given
  out.pos = 0;
  EXPECT_EQ(quen_writer_finish(w, &out), QUEN_STREAM_END);
  EXPECT_EQ(out.pos, 1u);
  quen_writer_free(w);
  // The reader's data call without a stored entry, and null arguments.
  quen_decoder* d = quen_decoder_create(nullptr);
  quen_reader* reader = quen_reader_create(d);
  EXPECT_EQ(quen_reader_read(reader, &out, &in, QUEN_END), QUEN_ERROR_STAGE);
  EXPECT_EQ(quen_reader_next_entry(reader, &in, QUEN_END, nullptr), QUEN_ERROR_PARAMETER);
  EXPECT_EQ(quen_reader_create(nullptr), nullptr);
  quen_reader_free(reader);
  quen_decoder_free(d);
  quen_encoder_free(e);
}

}  // namespace
