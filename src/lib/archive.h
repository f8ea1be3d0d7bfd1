// SPDX-License-Identifier: MIT
// The archive container through caller buffers: the header (signature, block size, entry
// count), entries (marker byte, zero-terminated name, coded stream) written and read in sequence,
// with no length anywhere but the stream's own end. Relies on the stream codec of
// lib/stream_codec.h; results are the codes of quen.h.
#pragma once
#include <cstddef>
#include <cstdint>

#include "lib/parallel.h"
#include "lib/stream_codec.h"
#include "quen.h"

constexpr size_t kHeaderBytes = 10;  // "!quen", the block size (4 bytes, little-endian), the count
constexpr uint8_t kEntryStored = 0x00;
constexpr uint8_t kEntryMissing = 0xFF;

// True when bytes[0..n-1] start with the archive signature (n below 5 never matches).
bool HasSignature(const uint8_t* bytes, size_t n);
// Writes the header into out[0..kHeaderBytes-1].
void EncodeHeader(uint8_t* out, uint32_t blockSize, uint8_t count);

struct ArchiveWriter {
  StreamEncoder* encoder;
  unsigned count = 0;          // entries the header announces
  unsigned added = 0;          // entries begun
  bool inData = false;         // a stored entry's stream is open
  // The header and the entries' marker and name bytes before they are handed out: the header,
  // every entry but one missing and one stored entry's marker and name fit.
  uint8_t pending[kHeaderBytes + QUEN_MAX_ENTRIES + QUEN_MAX_NAME_LENGTH + 2];
  size_t pendingSize = 0;
  size_t pendingPos = 0;
};

void BeginArchive(ArchiveWriter& w, StreamEncoder* encoder, unsigned count);
int AddStoredEntry(ArchiveWriter& w, const char* name);
int AddMissingEntry(ArchiveWriter& w);
int WriteEntryData(ArchiveWriter& w, quen_out_buffer& out, quen_in_buffer& in, bool end);
int FinishArchive(ArchiveWriter& w, quen_out_buffer& out);
// Writes the rest of the archive through write, its files pulled from source (quen_writer_pack).
int PackSourceFiles(ArchiveWriter& w, const quen_source& source, quen_write_fn write, void* opaque);

// A reader's pulled input: the caller's read function and the buffer it fills.
struct PulledInput {
  quen_read_fn read = nullptr;    // null: the reader takes caller buffers instead
  void* opaque = nullptr;
  uint8_t* buffer = nullptr;      // kPullBufferBytes, from the decoder's allocator
  quen_in_buffer in{nullptr, 0, 0};  // the buffer's bytes, in.pos the next unread
  bool ended = false;             // read returned 0: no byte follows in's
  uint64_t consumed = 0;          // bytes of the buffer's earlier fills
};
constexpr size_t kPullBufferBytes = 1 << 18;
// Reads the next bytes into the buffer once its bytes are all taken; false at the input's end.
bool FillPulled(PulledInput& pull);

struct ArchiveReader {
  enum Stage { kHeader, kCount, kMarker, kName, kData, kDone };
  StreamDecoder* decoder;
  Stage stage = kHeader;
  int error = QUEN_OK;          // sticky
  uint8_t header[9];            // signature and block size as they arrive
  size_t headerGot = 0;
  unsigned count = 0;
  unsigned index = 0;           // entries read
  quen_entry entry;             // the entry being read
  PulledInput pull;
  uint64_t entryStart = 0;      // with pulled input: the archive offset of the entry's marker
  // Entries whose data was pulled overlapped and whose result is not yet taken, oldest first.
  WrittenEntry overlapped[2];
  unsigned overlappedFirst = 0;
  unsigned overlappedCount = 0;
  int overlappedFailure = QUEN_OK;  // the first failed one's result, taken: every later one's
  void (*pullDone)(void* opaque, int result) = nullptr;  // quen_reader_set_pull_done's
};

void BeginReading(ArchiveReader& r, StreamDecoder* decoder);
int NextEntry(ArchiveReader& r, quen_in_buffer& in, bool end, quen_entry* entry);
int ReadEntryData(ArchiveReader& r, quen_out_buffer& out, quen_in_buffer& in, bool end);

// Reading through the caller's read function (quen_reader_set_source and the pull calls).
int SetSource(ArchiveReader& r, quen_read_fn read, void* opaque);
int PullHeader(ArchiveReader& r);
int PullEntry(ArchiveReader& r, quen_entry* entry);
// The stored entry's stream: its blocks to write (in order), or checked without the inverse
// walk (checkOnly: write is not called).
int PullData(ArchiveReader& r, quen_write_fn write, void* opaque, bool checkOnly);
// The same, overlapped (QUEN_PULL_OVERLAP): returns once the stream is decoded, its walks and
// writes going on; its result comes from FinishPulled.
int PullDataOverlapped(ArchiveReader& r, quen_write_fn write, void* opaque);
// The result of the oldest overlapped entry not yet taken, once its last write is done.
int FinishPulled(ArchiveReader& r);
// No block of an overlapped entry is written any more (before the reader goes).
void DropPulled(ArchiveReader& r);
// The archive offset of the next byte the reader has not taken.
inline uint64_t PulledOffset(const ArchiveReader& r) { return r.pull.consumed + r.pull.in.pos; }
void ReleaseReader(ArchiveReader& r);
