// SPDX-License-Identifier: MIT
// The program's side of reading an archive: the entry loop that every mode reading one shares
// (EntryAction: d, t, l, x) with its messages, and unpacking into "_" files. The container
// itself (header, markers, names, streams) is read by the library's archive reader (quen.h),
// which pulls the archive's bytes through a read function of ours.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "quen.h"

struct OutputFile;

constexpr int32_t kMaxNameLength = QUEN_MAX_NAME_LENGTH;  // "_", the name and a zero byte fill 200 bytes
constexpr int32_t kMaxFiles = QUEN_MAX_ENTRIES;           // the file count is one byte

// The message for an output that could not replace the existing file safely (OutputFile's
// refused): the file stays untouched. %s: the shown name.
extern const char* const kNotReplaced;

// Test hook: whether later unpacking may use the decoder's sixteen-entry queue (it does only
// where the processor has AVX2; on by default). Either form decodes the same archives.
void SetWideQueue(bool wide);

// The thread count of later unpacking (1 by default): with more than one, and memory for a second
// set of block buffers, each block's inverse walk runs on a worker beside the next block's
// decoding. Output, messages and statuses are the same.
void SetUnpackThreads(int32_t threads);

// The memory cap of later unpacking (0 by default: none), of which reserved bytes are held by
// the caller: the thread count is lowered to fit it, and an archive whose block size needs more
// than it with one thread is refused before its block buffers are made.
void SetUnpackMemoryLimit(uint64_t limit, size_t reserved);

// The fatal message for a block size over the memory cap; %llu: the one-thread need in KiB.
extern const char* const kOverMemoryLimit;

// True when name (zero-terminated) has a ".." component between slashes, so that "_" + name
// could lead out of the current directory.
bool HasParentComponent(const char* name);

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
  // behind it). Returns 0, 1 (skipped or not fully written) or -3 (damaged, after ReportDamage).
  virtual int Stored(const StoredEntry& entry) = 0;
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
bool DecodeStream(FILE* out, bool walk, StreamCounts* counts = nullptr);
// The message for the damage DecodeStream found, naming entry (escaped here).
void ReportDamage(const char* entry);
// True when the file named leaf in dirFd (not followed) is the archive being read.
bool IsTheArchive(int dirFd, const char* leaf);
// Writes the entry's stream to the open output: the line "\n>name: ", the marks and the time,
// then the commit. 0 when complete under its name, 1 after a write error (file removed), -3
// when damaged (whatever stood under the name stays). outName: the name as the line shows it.
int UnpackOpened(OutputFile* out, const char* outName);

// Reads the archive open in archive (hostile input) entry by entry through action, with a
// decoder and reader of the library for the header's block size. Returns 0,
// 1 (partial: an incomplete archive, bytes after the last entry, or what the action said), -3
// (damaged, after a message) or -2 with *fatal set to the message of a bad signature, a bad
// header block size, no memory or the action's Begin.
int ReadArchive(FILE* archive, EntryAction& action, const char** fatal);

// Unpacks the archive open in archive (hostile input) into "_"-prefixed files of the current
// directory, each through a temporary file and a rename (output_file.h), never through a symbolic
// link and never over the archive itself; bytes after the last entry make the run partial.
// Creates and destroys the decoder for the header's block size. Returns 0 (all unpacked), 1 (partial), -3
// (damaged, after a message) or -2 with *fatal set to the message for a bad signature, a bad
// header block size, a block size over the memory cap or no memory; then nothing was written.
int UnpackEntries(FILE* archive, const char** fatal);
