// SPDX-License-Identifier: MIT
// The program's side of reading an archive: the entry loop that every mode reading one shares
// (EntryAction: d, t, l, x) with its messages, the one routine that opens, writes and commits an
// entry's output (d and x), and unpacking into "_" files. The container itself (header,
// markers, names, streams) is read by the library's archive reader (quen.h), which pulls the
// archive's bytes through a read function of ours.
#pragma once
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "output_file.h"
#include "quen.h"
#include "run.h"

constexpr int32_t kMaxNameLength = QUEN_MAX_NAME_LENGTH;  // "_", the name and a zero byte fill 200 bytes
constexpr int32_t kMaxFiles = QUEN_MAX_ENTRIES;           // the file count is one byte

// The message for an output that could not replace the existing file safely (OutputFile's
// refused): the file stays untouched. %s: the shown name.
extern const char* const kNotReplaced;

// The fatal message for a block size over the memory cap; %llu: the one-thread need in KiB.
extern const char* const kOverMemoryLimit;

// The refusals of a stored name that d and x share; %s: the stored name, shown.
extern const char* const kNameTooLong;  // only its first kMaxNameLength bytes were kept
extern const char* const kUnsafeName;   // a ".." component

// True when name (zero-terminated) has a ".." component between slashes, so that "_" + name
// could lead out of the current directory.
bool HasParentComponent(const char* name);

struct ReadRun;

// An entry written overlapped (with workers, for d and x): its walks, marks and writes go on
// while the next entry is decoded, on the library's workers or this thread. Once its last write
// is done its time prints and its file is committed, on the thread that wrote it (EntryDone);
// its damage is told when this thread finishes it.
struct OverlappedEntry {
  ReadRun* run = nullptr;
  OutputFile out;          // (none for t: writes is false)
  bool writes = true;
  std::string path;        // the output's path (t: the stored name), for its messages
  std::string line;        // the name its line shows
  uint32_t start = 0;      // when its line was printed
  bool done = false;       // its last write is done (committed when whole)
  bool committed = false;
  int status = 0;          // kStatusPartial after a write error at its commit
};

// One archive being read, from its header to its last byte: the library's decoder and reader,
// the program's buffer for the files it writes, and the run it belongs to. ReadArchive makes it
// and hands it to each entry's action; it frees what it holds when it goes.
struct ReadRun {
  ReadRun(const Run& run, FILE* archive) : run(run), archive(archive) {}
  ~ReadRun();
  ReadRun(const ReadRun&) = delete;
  ReadRun& operator=(const ReadRun&) = delete;

  const Run& run;
  FILE* archive;                     // hostile input
  quen_decoder* decoder = nullptr;
  quen_reader* reader = nullptr;
  char* outputBuffer = nullptr;      // the buffer of every unpacked file, one at a time
  // Overlapped entries: the second file's buffer, the two entries (one in flight, finished next,
  // -1: none), the entry whose line waits for the one in flight to be done (-1: none), and the
  // lock of the console and of the entries' states between this thread and the writing one.
  bool overlap = false;
  char* secondBuffer = nullptr;
  OverlappedEntry entries[2];
  int inFlight = -1;
  int heldLine = -1;
  std::mutex console;
  uint8_t headerBytes[10] = {};      // the archive's first bytes, as they were read
  size_t headerSeen = 0;
};

// One stored entry as the entry loop hands it to a mode, its marker and name read.
struct StoredEntry {
  int32_t index;     // 1 for the first counted entry
  const char* name;  // the stored name; when tooLong, its first kMaxNameLength bytes
  bool tooLong;
  uint64_t start;    // the archive offset of its marker
};

// What a mode does with the entries of an archive. ReadArchive reads the header, the count, the
// markers and the names and the bytes after the last entry, the same for every mode; the action
// decides what happens to each entry.
class EntryAction {
 public:
  virtual ~EntryAction() = default;
  // Once the header is read and the decoder made: nullptr, or the message of a fatal error
  // (then no entry is read).
  virtual const char* Begin(int32_t blockSize) { (void)blockSize; return nullptr; }
  // Whether the decoder prints its progress marks.
  virtual bool ShowsMarks() const { return true; }
  virtual void NotStored() {}
  // Decodes the entry's stream with DecodeStream (always, so that the next entry is found right
  // behind it). Returns kStatusOk, kStatusPartial (skipped or not fully written) or
  // kStatusDamaged (after ReportDamage).
  virtual int Stored(ReadRun& run, const StoredEntry& entry) = 0;
  // After every counted entry was read whole, before the bytes after them are counted.
  virtual void Finish() {}
};

// What DecodeStream found in a stream.
struct StreamCounts {
  uint64_t size = 0;  // decoded bytes
  uint64_t end = 0;   // the archive offset just past the stream
};

// Decodes the current entry's coded stream to its end. walk: every block is checked in full
// (its inverse walk too); its bytes go to out when out is not null. Without walk the blocks are
// checked but not walked and nothing is written. False when the stream is damaged or the archive
// ends inside it. Only inside EntryAction::Stored.
bool DecodeStream(ReadRun& run, FILE* out, bool walk, StreamCounts* counts = nullptr);
// The message for the damage DecodeStream found, naming entry (escaped here).
void ReportDamage(ReadRun& run, const char* entry);

// Where and how d and x write an entry's output.
struct EntryOutput {
  int baseFd = AT_FDCWD;  // the directory the entries' paths are below (borrowed)
  // x: the directories a path needs are made, a file in their place or a directory at the name
  // is named in the message, and the stream of an entry not written is walked as well as checked.
  bool extract = false;
};

// Writes the current entry to path below how.baseFd, never through a symbolic link and never
// over the archive being read: the line "\n>path: ", the marks and the time, then the commit.
// An output that cannot or may not be opened is named in a message, and the entry skipped as
// SkipEntry does. kStatusOk when complete under its name, kStatusPartial when skipped or after a
// write error (file removed), kStatusDamaged when damaged (whatever stood under the name stays;
// the message names path when it was open, else stored).
int UnpackEntry(ReadRun& run, const EntryOutput& how, const char* path, const char* stored);
// Tests the current entry for t: the line "\n>shown: ", the marks and the time; its blocks
// decoded and walked, nothing written. With workers it overlaps the next entry's decoding as
// UnpackEntry does. kStatusOk when whole, kStatusDamaged when damaged (the message names stored).
int TestEntry(ReadRun& run, const std::string& shown, const char* stored);
// Decodes the current entry without writing it, after the message refusal (%s: stored, shown)
// when not null. kStatusPartial, or kStatusDamaged after a message naming stored.
int SkipEntry(ReadRun& run, const EntryOutput& how, const char* refusal, const char* stored);
// Finishes the entry still written beside the decoding (with workers), before a mode prints
// anything of its own: kStatusOk (or none in flight), kStatusPartial (a write error at its
// commit) or kStatusDamaged (after its message: the run ends).
int FinishEntryInFlight(ReadRun& run);

// Reads the archive open in archive (hostile input) entry by entry through action, with a
// decoder and reader of the library for the header's block size, on run's settings: with more
// than one thread, and memory for a second set of block buffers, each block's inverse walk runs
// on a worker beside the next block's decoding; under a memory cap the thread count is lowered
// to fit it, and a block size that needs more with one thread is refused before its buffers are
// made. Returns kStatusOk, kStatusPartial (an incomplete archive, bytes after the last entry,
// or what the action said), kStatusDamaged (after a message) or kStatusFatal with *fatal set to
// the message of a bad signature, a bad header block size, the cap, no memory or the action's
// Begin.
int ReadArchive(const Run& run, FILE* archive, EntryAction& action, std::string* fatal);

// Unpacks the archive open in archive (hostile input) into "_"-prefixed files of the current
// directory, each through a temporary file and a rename (output_file.h), never through a symbolic
// link and never over the archive itself; bytes after the last entry make the run partial.
// Returns as ReadArchive does; on kStatusFatal nothing was written.
int UnpackEntries(const Run& run, FILE* archive, std::string* fatal);
