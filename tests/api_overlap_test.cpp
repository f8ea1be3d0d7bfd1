// SPDX-License-Identifier: MIT
// Entries overlapped when pulling an archive's data (QUEN_PULL_OVERLAP and
// quen_reader_pull_finish), through quen.h alone: at every worker count and block size the
// entries' bytes, results, marks and the damage reported are those of one thread pulling entry
// by entry; writes come one at a time in archive order and are all done when an entry is
// finished; the first failure in archive order wins; freeing or resetting with entries in flight
// leaves no write behind. Archives are packed here from fixed seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quen.h"
#include "support/generate.h"

namespace {

const unsigned kWorkerCounts[] = {0, 1, 3, 8};
constexpr uint32_t kCallerWalkBytes = 16 << 10;  // blocks walked on the caller's thread

// Text with a stretch of noise, so that blocks differ in how they code.
std::string Data(size_t n, uint64_t seed) {
  std::string s = gen::Text(n, seed);
  if (n >= 8) s.replace(n / 3, n / 8, gen::Noise(n / 8, seed + 1));
  return s;
}

// The files of quen_writer_pack, read whole.
struct Files {
  const std::vector<std::string>* data;
  size_t current = 0;
  size_t at = 0;
  static int Next(void* o, int*) {
    Files& f = *static_cast<Files*>(o);
    if (f.current == f.data->size()) return 0;
    f.at = 0;
    ++f.current;
    return 1;
  }
  static size_t Read(void* o, void* dst, size_t capacity, int*) {
    Files& f = *static_cast<Files*>(o);
    const std::string& d = (*f.data)[f.current - 1];
    const size_t n = std::min(capacity, d.size() - f.at);
    d.copy(static_cast<char*>(dst), n, f.at);
    f.at += n;
    return n;
  }
  static const char* Begin(void*, unsigned) { return "f"; }
  static int End(void*, unsigned) { return 1; }
};

int AppendTo(void* opaque, const void* src, size_t size) {
  static_cast<std::string*>(opaque)->append(static_cast<const char*>(src), size);
  return 0;
}

std::string Pack(const std::vector<std::string>& files, uint32_t blockSize) {
  quen_encoder* e = quen_encoder_create(nullptr);
  EXPECT_EQ(quen_encoder_set_param(e, QUEN_PARAM_BLOCK_SIZE, blockSize), QUEN_OK);
  quen_writer* w = quen_writer_create(e, static_cast<unsigned>(files.size()));
  Files source{&files};
  quen_source s{Files::Next, Files::Read, Files::Begin, Files::End, &source};
  std::string archive;
  EXPECT_EQ(quen_writer_pack(w, &s, AppendTo, &archive), QUEN_STREAM_END);
  quen_writer_free(w);
  quen_encoder_free(e);
  return archive;
}

size_t ReadFrom(void* opaque, void* dst, size_t capacity) {
  auto& c = *static_cast<std::pair<const std::string*, size_t>*>(opaque);
  const size_t n = std::min(capacity, c.first->size() - c.second);
  c.first->copy(static_cast<char*>(dst), n, c.second);
  c.second += n;
  return n;
}

// What pulling an archive came to, entry by entry, for comparing one way of pulling with
// another: each entry's bytes and result, the marks, the error that ended the run and the
// damage then reported.
struct Outcome {
  std::vector<std::string> bytes;
  std::vector<int> results;
  std::string marks;
  int end = QUEN_OK;
  int damage = QUEN_DAMAGE_NONE;
  bool operator==(const Outcome& o) const {
    return bytes == o.bytes && results == o.results && end == o.end && damage == o.damage;
  }
};

std::ostream& operator<<(std::ostream& os, const Outcome& r) {
  os << "end " << r.end << " damage " << r.damage << " results";
  for (size_t i = 0; i < r.results.size(); ++i) {
    os << ' ' << r.results[i] << '/' << r.bytes[i].size();
  }
  return os;
}

// One entry's output. Checks that no two writes run at once, and logs the order of writes
// across entries.
struct Shared {
  std::atomic<int> inside{0};
  std::atomic<bool> together{false};
  std::vector<unsigned> order;  // entry of each write, appended one write at a time
  std::mutex doneMutex;  // the entry behind may be done while this thread reads the list
  std::vector<unsigned> doneOrder;  // entry of each done call
  bool DoneInOrderThrough(unsigned k) {
    std::lock_guard<std::mutex> lock(doneMutex);
    return doneOrder.size() > k && doneOrder[k] == k;
  }
  std::atomic<int> writes{0};
  int stopEntry = -1;  // the entry whose write number stopWrite (from 1) says stop
  int stopWrite = 0;
  int delayMicros = 0;  // each write takes this long (of delayEntry alone, unless -1)
  int delayEntry = -1;
  // While closed, writes wait here.
  std::mutex gateMutex;
  std::condition_variable gate;
  bool gateOpen = true;
  void OpenGate() {
    std::lock_guard<std::mutex> lock(gateMutex);
    gateOpen = true;
    gate.notify_all();
  }
};

struct Sink {
  Shared* shared;
  unsigned entry;
  std::string bytes;
  int calls = 0;
  int doneResult = -100;   // what done said, and the bytes written by then
  size_t doneBytes = 0;
  static void Done(void* o, int result) {
    Sink& s = *static_cast<Sink*>(o);
    Shared& sh = *s.shared;
    if (sh.inside.fetch_add(1) != 0) sh.together = true;
    s.doneResult = result;
    s.doneBytes = s.bytes.size();
    {
      std::lock_guard<std::mutex> lock(sh.doneMutex);
      sh.doneOrder.push_back(s.entry);
    }
    sh.inside.fetch_sub(1);
  }
  static int Write(void* o, const void* src, size_t size) {
    Sink& s = *static_cast<Sink*>(o);
    Shared& sh = *s.shared;
    if (sh.inside.fetch_add(1) != 0) sh.together = true;
    {
      std::unique_lock<std::mutex> lock(sh.gateMutex);
      sh.gate.wait(lock, [&sh] { return sh.gateOpen; });
    }
    if (sh.delayMicros > 0 && (sh.delayEntry < 0 || sh.delayEntry == static_cast<int>(s.entry))) {
      std::this_thread::sleep_for(std::chrono::microseconds(sh.delayMicros));
    }
    s.bytes.append(static_cast<const char*>(src), size);
    sh.order.push_back(s.entry);
    ++sh.writes;
    const bool stop = static_cast<int>(s.entry) == sh.stopEntry && ++s.calls == sh.stopWrite;
    sh.inside.fetch_sub(1);
    return stop ? 1 : 0;
  }
};

void Mark(void* opaque, uint64_t block, int phase) {
  *static_cast<std::string*>(opaque) += std::to_string(block) + "SWD"[phase];
}

struct Reader {
  quen_decoder* d;
  quen_reader* r;
  std::pair<const std::string*, size_t> input;
  Reader(const std::string& archive, unsigned workers, std::string* marks) : input(&archive, 0) {
    d = quen_decoder_create(nullptr);
    r = quen_reader_create(d);
    EXPECT_EQ(quen_reader_set_source(r, ReadFrom, &input), QUEN_OK);
    EXPECT_EQ(quen_reader_pull_header(r, nullptr), QUEN_OK);
    EXPECT_EQ(quen_decoder_set_param(d, QUEN_PARAM_THREADS, workers), QUEN_OK);
    if (marks != nullptr) {
      EXPECT_EQ(quen_decoder_set_progress(d, Mark, marks), QUEN_OK);
    }
  }
  ~Reader() {
    quen_reader_free(r);
    quen_decoder_free(d);
  }
  int Damage() const {
    quen_error_detail detail;
    EXPECT_EQ(quen_decoder_error_detail(d, &detail), QUEN_OK);
    return detail.damage;
  }
};

// Entry by entry, as a program that stops at the first failure: the reference.
Outcome PullEach(const std::string& archive, unsigned workers, Shared& shared) {
  Outcome run;
  std::vector<Sink> sinks;  // outlives the reader, whose free may still have writes in flight
  sinks.reserve(300);
  Reader rd(archive, workers, &run.marks);
  for (unsigned i = 0;; ++i) {
    quen_entry entry;
    const int got = quen_reader_pull_entry(rd.r, &entry);
    if (got != QUEN_OK) {
      run.end = got;
      break;
    }
    sinks.push_back(Sink{&shared, i, {}});
    const int result = quen_reader_pull_data(rd.r, Sink::Write, &sinks.back(), 0);
    run.results.push_back(result);
    run.bytes.push_back(sinks.back().bytes);
    if (result != QUEN_STREAM_END) {
      run.end = result;
      break;
    }
  }
  if (quen_is_error(run.end)) run.damage = rd.Damage();
  return run;
}

// Overlapped: entry k's data is pulled while entry k-1 is still walked and written, and k-1 is
// finished only then (as the program does); the run stops at the first failure. Each entry's
// bytes are taken when it is finished: they must be whole by then.
Outcome PullOverlapped(const std::string& archive, unsigned workers, Shared& shared) {
  Outcome run;
  std::vector<Sink> sinks;  // outlives the reader, whose free may still have writes in flight
  sinks.reserve(300);
  Reader rd(archive, workers, &run.marks);
  EXPECT_EQ(quen_reader_set_pull_done(rd.r, Sink::Done), QUEN_OK);
  // done came once, before finish returned, with every byte written and the same result (but
  // for an entry behind a failed one, which the reader's failure covers).
  auto finish = [&](unsigned k) {
    const int result = quen_reader_pull_finish(rd.r);
    run.results.push_back(result);
    run.bytes.push_back(sinks[k].bytes);
    EXPECT_EQ(sinks[k].doneBytes, sinks[k].bytes.size()) << k;
    if (run.end == QUEN_OK) {
      EXPECT_EQ(sinks[k].doneResult, result) << k;
    }
    EXPECT_TRUE(shared.DoneInOrderThrough(k)) << k;
    return result;
  };
  int pending = -1;
  for (unsigned i = 0;; ++i) {
    quen_entry entry;
    const int got = quen_reader_pull_entry(rd.r, &entry);
    if (got != QUEN_OK) {
      run.end = got;
      if (pending >= 0 && finish(pending) != QUEN_STREAM_END) run.end = run.results.back();
      break;
    }
    sinks.push_back(Sink{&shared, i, {}});
    EXPECT_EQ(quen_reader_pull_data(rd.r, Sink::Write, &sinks.back(), QUEN_PULL_OVERLAP), QUEN_OK);
    if (pending >= 0 && finish(pending) != QUEN_STREAM_END) {
      run.end = run.results.back();
      // The entry behind the failed one finishes with the failure, having written nothing.
      EXPECT_EQ(quen_reader_pull_finish(rd.r), run.end);
      EXPECT_EQ(sinks.back().bytes, "");
      break;
    }
    pending = static_cast<int>(i);
  }
  if (quen_is_error(run.end)) run.damage = rd.Damage();
  return run;
}

struct Case {
  const char* name;
  uint32_t blockSize;
  std::vector<std::string> files;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  std::vector<std::string> small;
  for (uint64_t i = 0; i < 60; ++i) small.push_back(Data(i * 37 % 3000, 100 + i));
  cases.push_back({"many small, 1 KiB blocks", 1024, small});
  cases.push_back({"many small, 64 KiB blocks", 64 << 10, small});
  cases.push_back({"one large, 1 KiB blocks", 1024, {Data(200000, 7)}});
  cases.push_back({"one large, 64 KiB blocks", 64 << 10, {Data(900000, 8)}});
  std::vector<std::string> mixed;
  for (uint64_t i = 0; i < 12; ++i) {
    mixed.push_back(Data(i % 3 == 0 ? 150000 + i * 1000 : i * 500, 200 + i));
  }
  cases.push_back({"mixed, 16 KiB blocks", 16 << 10, mixed});
  cases.push_back({"mixed, 32 KiB blocks", 32 << 10, mixed});
  return cases;
}

}  // namespace

// Whole archives: overlapped or not, at every worker count, the bytes, results and marks of
// one thread; writes never run two at a time and come in entry order.
TEST(OverlappedPull, GivesOneThreadsEntriesAtEveryWorkerCount) {
  for (const Case& c : Cases()) {
    const std::string archive = Pack(c.files, c.blockSize);
    Shared refShared;
    const Outcome want = PullEach(archive, 0, refShared);
    ASSERT_EQ(want.results.size(), c.files.size()) << c.name;
    EXPECT_EQ(want.end, QUEN_STREAM_END);
    for (size_t i = 0; i < c.files.size(); ++i) ASSERT_EQ(want.bytes[i], c.files[i]) << c.name;
    for (unsigned workers : kWorkerCounts) {
      Shared shared;
      const Outcome got = PullOverlapped(archive, workers, shared);
      EXPECT_EQ(got, want) << c.name << ", " << workers << " workers";
      EXPECT_EQ(got.marks, want.marks) << c.name << ", " << workers << " workers";
      EXPECT_FALSE(shared.together) << c.name << ", " << workers << " workers";
      EXPECT_TRUE(std::is_sorted(shared.order.begin(), shared.order.end()))
          << c.name << ", " << workers << " workers";
    }
  }
}

// Damage in entry 3 of 8, at bytes spread over its stream (most break its decoding; one, near
// its end, only the walk of its last block, found late on a worker while entry 4 decodes), each
// alone and with a flip early in entry 4 that decoding finds first: the same results, bytes
// written and damage reported as one thread pulling entry by entry, and nothing of a later
// entry written.
TEST(OverlappedPull, TheFirstDamageInArchiveOrderWins) {
  std::vector<std::string> files;
  for (uint64_t i = 0; i < 8; ++i) files.push_back(Data(i == 3 || i == 4 ? 60000 : 3000, 300 + i));
  const uint32_t blockSize = 32 << 10;  // entry 3: a block of 32768 bytes and one of 27232
  const std::string archive = Pack(files, blockSize);
  // Entry 3's stream: behind the header, three entries and its marker and name.
  const size_t from = Pack({files[0], files[1], files[2]}, blockSize).size() + 3;
  const size_t to = Pack({files[0], files[1], files[2], files[3]}, blockSize).size();
  auto flipped = [&archive](std::vector<size_t> at) {
    std::string bytes = archive;
    for (size_t i : at) bytes[i] ^= 0x5A;
    return bytes;
  };
  Shared unused;
  const size_t chain = to - 2;
  const Outcome late = PullEach(flipped({chain}), 0, unused);
  ASSERT_EQ(late.damage, QUEN_DAMAGE_CHAIN) << "the fixture's broken chain moved";
  ASSERT_EQ(late.bytes.back().size(), size_t{32768});
  const Outcome early = PullEach(flipped({to + 40}), 0, unused);
  ASSERT_EQ(early.results.size(), 5u);
  ASSERT_NE(early.damage, QUEN_DAMAGE_CHAIN);
  std::vector<size_t> places = {chain};
  for (size_t step = 0; step < 12; ++step) places.push_back(from + (to - from) * step / 12);
  for (size_t at : places) {
    for (bool second : {false, true}) {
      const std::string damaged = second ? flipped({at, to + 40}) : flipped({at});
      Shared refShared;
      const Outcome want = PullEach(damaged, 0, refShared);
      for (unsigned workers : kWorkerCounts) {
        Shared shared;
        const Outcome got = PullOverlapped(damaged, workers, shared);
        EXPECT_EQ(got, want) << "at " << at << (second ? " and in entry 4, " : ", ") << workers
                             << " workers";
        EXPECT_EQ(got.marks, want.marks) << "at " << at << ", " << workers << " workers";
        EXPECT_FALSE(shared.together);
        const unsigned failed = static_cast<unsigned>(want.results.size()) - 1;
        for (unsigned e : shared.order) EXPECT_LE(e, failed) << "at " << at;
      }
    }
  }
}

// A write that stops in entry 2, at its first or last block, while entry 3 (empty, decoded at
// once) and 4 are pulled behind it (its writes are slow): entry 2 gives QUEN_ERROR_STOPPED with
// the bytes written up to the stop, no later write comes, and the entries behind it finish with
// the stop too.
TEST(OverlappedPull, AStoppingWriteEndsTheEntriesBehindIt) {
  std::vector<std::string> files;
  for (uint64_t i = 0; i < 6; ++i) files.push_back(i == 3 ? "" : Data(5000 + i * 60000, 400 + i));
  for (uint32_t blockSize : {1024u, 16u << 10, 64u << 10}) {
    const std::string archive = Pack(files, blockSize);
    const int blocks = static_cast<int>((files[2].size() + blockSize - 1) / blockSize);
    for (int stopWrite : {1, blocks}) {
      Shared refShared;
      refShared.stopEntry = 2;
      refShared.stopWrite = stopWrite;
      const Outcome want = PullEach(archive, 0, refShared);
      ASSERT_EQ(want.end, QUEN_ERROR_STOPPED);
      ASSERT_EQ(want.results.size(), 3u);
      for (unsigned workers : kWorkerCounts) {
        Shared shared;
        shared.stopEntry = 2;
        shared.stopWrite = stopWrite;
        shared.delayEntry = 2;
        shared.delayMicros = blockSize > kCallerWalkBytes ? 3000 : 0;
        const Outcome got = PullOverlapped(archive, workers, shared);
        EXPECT_EQ(got, want) << blockSize << " " << stopWrite << " " << workers;
        for (unsigned e : shared.order) EXPECT_LE(e, 2u);
      }
    }
  }
}

// quen_reader_free and quen_decoder_reset with an entry's blocks in flight (as many blocks as
// the workers' sets hold, writes held at a gate until after the call began): the call waits for
// a write under way, drops the other blocks, and no write comes after it returns; the decoder
// serves a new reader after the reset.
TEST(OverlappedPull, FreeAndResetWithEntriesInFlightLeaveNoWriteBehind) {
  for (int how = 0; how < 2; ++how) {
    for (unsigned workers : {1u, 3u, 8u}) {
      const std::string data = Data(workers * (64 << 10), 9);  // a block a worker
      const std::string archive = Pack({data, Data(1000, 10)}, 64 << 10);
      Shared shared;
      shared.gateOpen = false;
      Sink sink{&shared, 0, {}};
      {
        Reader rd(archive, workers, nullptr);
        quen_entry entry;
        ASSERT_EQ(quen_reader_pull_entry(rd.r, &entry), QUEN_OK);
        ASSERT_EQ(quen_reader_pull_data(rd.r, Sink::Write, &sink, QUEN_PULL_OVERLAP), QUEN_OK);
        EXPECT_EQ(shared.writes, 0);
        std::thread opener([&shared] {
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          shared.OpenGate();
        });
        if (how == 0) {
          quen_reader_free(rd.r);
          rd.r = nullptr;
        } else {
          EXPECT_EQ(quen_decoder_reset(rd.d), QUEN_OK);
        }
        opener.join();
        // At most the write at the gate (none when its walk had not ended yet).
        const int seen = shared.writes;
        EXPECT_LE(seen, 1) << how << " " << workers;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(shared.writes, seen) << how << " " << workers;
        if (how == 1) {
          // The same decoder reads the archive again, overlapped, after the reset.
          quen_reader* again = quen_reader_create(rd.d);
          std::pair<const std::string*, size_t> input(&archive, 0);
          ASSERT_EQ(quen_reader_set_source(again, ReadFrom, &input), QUEN_OK);
          Shared fresh;
          Sink whole{&fresh, 0, {}};
          ASSERT_EQ(quen_reader_pull_entry(again, &entry), QUEN_OK);
          ASSERT_EQ(quen_reader_pull_data(again, Sink::Write, &whole, QUEN_PULL_OVERLAP), QUEN_OK);
          EXPECT_EQ(quen_reader_pull_finish(again), QUEN_STREAM_END);
          EXPECT_EQ(whole.bytes, data);
          quen_reader_free(again);
        }
      }
      EXPECT_LE(shared.writes, 1);
    }
  }
}

// The calls' own rules: the flag cannot go with QUEN_PULL_CHECK_ONLY; finish without an entry
// waiting, or a third entry pulled before the first is finished, is QUEN_ERROR_STAGE; a plain
// pull or a skipped entry after an overlapped one waits for its writes, and its result stays to
// be taken.
TEST(OverlappedPull, CallsOutOfTurnAndMixedWithPlainPulls) {
  std::vector<std::string> files = {Data(90000, 11), Data(70000, 12), Data(80000, 13),
                                    Data(20000, 14)};
  const std::string archive = Pack(files, 1024);
  for (unsigned workers : kWorkerCounts) {
    Shared shared;
    std::vector<Sink> sinks;
    for (unsigned i = 0; i < 4; ++i) sinks.push_back(Sink{&shared, i, {}});
    Reader rd(archive, workers, nullptr);
    quen_entry entry;
    EXPECT_EQ(quen_reader_pull_finish(rd.r), QUEN_ERROR_STAGE);
    ASSERT_EQ(quen_reader_pull_entry(rd.r, &entry), QUEN_OK);
    EXPECT_EQ(quen_reader_pull_data(rd.r, Sink::Write, &sinks[0],
                                    QUEN_PULL_OVERLAP | QUEN_PULL_CHECK_ONLY),
              QUEN_ERROR_PARAMETER);
    ASSERT_EQ(quen_reader_pull_data(rd.r, Sink::Write, &sinks[0], QUEN_PULL_OVERLAP), QUEN_OK);
    ASSERT_EQ(quen_reader_pull_entry(rd.r, &entry), QUEN_OK);
    ASSERT_EQ(quen_reader_pull_data(rd.r, Sink::Write, &sinks[1], QUEN_PULL_OVERLAP), QUEN_OK);
    ASSERT_EQ(quen_reader_pull_entry(rd.r, &entry), QUEN_OK);
    EXPECT_EQ(quen_reader_pull_data(rd.r, Sink::Write, &sinks[2], QUEN_PULL_OVERLAP),
              QUEN_ERROR_STAGE);
    // A plain pull of entry 2: entries 0 and 1 are written first, in order.
    EXPECT_EQ(quen_reader_pull_data(rd.r, Sink::Write, &sinks[2], 0), QUEN_STREAM_END);
    EXPECT_EQ(sinks[0].bytes, files[0]);
    EXPECT_EQ(sinks[1].bytes, files[1]);
    EXPECT_EQ(sinks[2].bytes, files[2]);
    EXPECT_TRUE(std::is_sorted(shared.order.begin(), shared.order.end()));
    EXPECT_EQ(quen_reader_pull_finish(rd.r), QUEN_STREAM_END);
    EXPECT_EQ(quen_reader_pull_finish(rd.r), QUEN_STREAM_END);
    EXPECT_EQ(quen_reader_pull_finish(rd.r), QUEN_ERROR_STAGE);
    // Entry 3 overlapped, then skipped past by the next pull_entry (the archive's end).
    ASSERT_EQ(quen_reader_pull_entry(rd.r, &entry), QUEN_OK);
    ASSERT_EQ(quen_reader_pull_data(rd.r, Sink::Write, &sinks[3], QUEN_PULL_OVERLAP), QUEN_OK);
    EXPECT_EQ(quen_reader_pull_entry(rd.r, &entry), QUEN_STREAM_END);
    EXPECT_EQ(quen_reader_pull_finish(rd.r), QUEN_STREAM_END);
    EXPECT_EQ(sinks[3].bytes, files[3]);
  }
}
