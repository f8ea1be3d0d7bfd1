// SPDX-License-Identifier: MIT
// Modes t (test) and l (list): every stored stream decoded and checked in full, inverse walk
// included, and nothing written. Relies on the entry loop of archive.h and the name escaping.
#include "modes.h"

#include <cstdio>
#include <string>

#include "console.h"
#include "extract.h"
#include "list_table.h"
#include "status.h"

namespace {

// The stored name as t and l show it: escaped, and marked when only its start was kept.
std::string EntryShown(const StoredEntry& entry) { return ListEntryName(entry.name, entry.tooLong); }

// Mode t: a line per stored entry as unpacking prints it, then the count.
class TestAction : public EntryAction {
 public:
  void NotStored() override { ++missing_; }

  int Stored(ReadRun& run, const StoredEntry& entry) override {
    const int r = TestEntry(run, EntryShown(entry), entry.name);
    if (r != kStatusDamaged) ++stored_;
    return r;
  }

  void Finish() override {
    std::printf("\nTested: %u stored, %u not stored, all whole", stored_, missing_);
  }

 private:
  unsigned stored_ = 0;
  unsigned missing_ = 0;
};

// Mode l: a tab-separated table, a row per entry and one for the totals. No progress marks, so
// that the rows stay whole for scripts.
class ListAction : public EntryAction {
 public:
  const char* Begin(int32_t blockSize) override {
    std::printf("\n%s\n%s", ListBlockSizeLine(static_cast<uint32_t>(blockSize)).c_str(),
                ListHeading().c_str());
    return nullptr;
  }

  bool ShowsMarks() const override { return false; }

  void NotStored() override {
    std::printf("\n%s", ListNotStoredRow().c_str());
    stored_ += 1;
  }

  int Stored(ReadRun& run, const StoredEntry& entry) override {
    StreamCounts counts;
    if (!DecodeStream(run, nullptr, true, &counts)) {
      std::printf("\n%s", ListDamagedRow(EntryShown(entry)).c_str());
      ReportDamage(run, entry.name);
      return kStatusDamaged;
    }
    // Marker, name and stream: everything the entry takes in the archive.
    uint64_t stored = counts.end - entry.start;
    PrintRow(counts.size, stored, EntryShown(entry));
    size_ += counts.size;
    stored_ += stored;
    return kStatusOk;
  }

  void Finish() override { PrintRow(size_, stored_, "total"); }

 private:
  static void PrintRow(uint64_t size, uint64_t stored, const std::string& name) {
    std::printf("\n%s", ListRow(size, stored, name).c_str());
  }

  uint64_t size_ = 0;
  uint64_t stored_ = 0;
};

}  // namespace

std::unique_ptr<EntryAction> ReadModeAction(char mode, int argc, char** argv) {
  if (mode == 't') return std::make_unique<TestAction>();
  if (mode == 'l') return std::make_unique<ListAction>();
  if (mode == 'x') return MakeExtractAction(argc > 3 ? argv[3] : ".");
  return nullptr;
}
