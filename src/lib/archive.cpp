// SPDX-License-Identifier: MIT
// The archive container: the header and the entries' marker and name bytes written ahead of
// each stored file's coded stream, and read back entry by entry from hostile input. Relies on
// the stream codec (lib/stream_codec.h), which also holds the input bytes that follow a stream.
#include "lib/archive.h"

#include <algorithm>
#include <cstring>

namespace {

const uint8_t kSignature[5] = {'!', 'q', 'u', 'e', 'n'};

void Append(ArchiveWriter& w, const uint8_t* bytes, size_t count) {
  if (w.pendingPos > 0) {
    std::memmove(w.pending, w.pending + w.pendingPos, w.pendingSize - w.pendingPos);
    w.pendingSize -= w.pendingPos;
    w.pendingPos = 0;
  }
  std::memcpy(w.pending + w.pendingSize, bytes, count);
  w.pendingSize += count;
}

// Hands out what fits of the pending bytes; true when none are left.
bool FlushPending(ArchiveWriter& w, quen_out_buffer& out) {
  size_t n = std::min(w.pendingSize - w.pendingPos, out.size - out.pos);
  if (n > 0) std::memcpy(static_cast<uint8_t*>(out.dst) + out.pos, w.pending + w.pendingPos, n);
  out.pos += n;
  w.pendingPos += n;
  return w.pendingPos == w.pendingSize;
}

bool MayAddEntry(const ArchiveWriter& w) { return !w.inData && w.added < w.count; }

}  // namespace

bool HasSignature(const uint8_t* bytes, size_t n) {
  return n >= sizeof kSignature && std::memcmp(bytes, kSignature, sizeof kSignature) == 0;
}

void EncodeHeader(uint8_t* out, uint32_t blockSize, uint8_t count) {
  std::memcpy(out, kSignature, sizeof kSignature);
  for (int i = 0; i < 4; ++i) out[5 + i] = static_cast<uint8_t>(blockSize >> (8 * i));
  out[9] = count;
}

void BeginArchive(ArchiveWriter& w, StreamEncoder* encoder, unsigned count) {
  w.encoder = encoder;
  w.count = count;
  ResetEncoder(*encoder);
  uint8_t header[kHeaderBytes];
  EncodeHeader(header, static_cast<uint32_t>(encoder->blockSize), static_cast<uint8_t>(count));
  Append(w, header, sizeof header);
}

int AddStoredEntry(ArchiveWriter& w, const char* name) {
  if (!MayAddEntry(w)) return QUEN_ERROR_STAGE;
  const size_t length = std::strlen(name);
  if (length > QUEN_MAX_NAME_LENGTH) return QUEN_ERROR_NAME_TOO_LONG;
  Append(w, &kEntryStored, 1);
  Append(w, reinterpret_cast<const uint8_t*>(name), length + 1);
  ++w.added;
  w.inData = true;
  return QUEN_OK;
}

int AddMissingEntry(ArchiveWriter& w) {
  if (!MayAddEntry(w)) return QUEN_ERROR_STAGE;
  Append(w, &kEntryMissing, 1);
  ++w.added;
  return QUEN_OK;
}

int WriteEntryData(ArchiveWriter& w, quen_out_buffer& out, quen_in_buffer& in, bool end) {
  if (!w.inData) return QUEN_ERROR_STAGE;
  if (!FlushPending(w, out)) return QUEN_NEED_OUTPUT;
  int r = EncodeStream(*w.encoder, out, in, end);
  if (r == QUEN_STREAM_END) w.inData = false;
  return r;
}

int FinishArchive(ArchiveWriter& w, quen_out_buffer& out) {
  if (w.inData || w.added < w.count) return QUEN_ERROR_STAGE;
  return FlushPending(w, out) ? QUEN_STREAM_END : QUEN_NEED_OUTPUT;
}

// ---- Reading ------------------------------------------------------------------------------

namespace {

// The signature and the block size; then the decoder is sized for the block size.
int ReadHeader(ArchiveReader& r, quen_in_buffer& in, bool end) {
  while (r.headerGot < sizeof r.header && TakeByte(*r.decoder, in, &r.header[r.headerGot])) {
    ++r.headerGot;
  }
  if (r.headerGot >= sizeof kSignature && !HasSignature(r.header, r.headerGot)) {
    return QUEN_ERROR_SIGNATURE;
  }
  if (r.headerGot < sizeof r.header) {
    if (!end) return QUEN_NEED_INPUT;
    return r.headerGot < sizeof kSignature ? QUEN_ERROR_SIGNATURE : QUEN_ERROR_BLOCK_SIZE;
  }
  const uint32_t size = static_cast<uint32_t>(r.header[5]) | static_cast<uint32_t>(r.header[6]) << 8 |
                        static_cast<uint32_t>(r.header[7]) << 16 |
                        static_cast<uint32_t>(r.header[8]) << 24;
  // SAFETY: the block size sizes the decoder's buffers; outside 1..256 MiB it is damage.
  if (size < QUEN_MIN_BLOCK_SIZE || size > QUEN_MAX_BLOCK_SIZE) return QUEN_ERROR_BLOCK_SIZE;
  int result = PrepareDecoder(*r.decoder, static_cast<int32_t>(size));
  if (result == QUEN_OK) r.stage = ArchiveReader::kCount;
  return result;
}

// The input at hand ended: more may come, or the archive ends here with the error given.
int Ended(bool end, int error) { return end ? error : QUEN_NEED_INPUT; }

int ReadCount(ArchiveReader& r, quen_in_buffer& in, bool end) {
  uint8_t count = 0;
  if (!TakeByte(*r.decoder, in, &count)) return Ended(end, QUEN_ERROR_INCOMPLETE);
  r.count = count;
  r.stage = ArchiveReader::kMarker;
  return QUEN_OK;
}

// The next entry's marker; QUEN_STREAM_END after the last counted entry.
int ReadMarker(ArchiveReader& r, quen_in_buffer& in, bool end) {
  uint8_t marker = 0;
  if (r.index == r.count) {
    if (HeldBytes(*r.decoder) > 0 || in.pos < in.size) return QUEN_ERROR_TRAILING_BYTES;
    if (!end) return QUEN_NEED_INPUT;
    r.stage = ArchiveReader::kDone;
    return QUEN_STREAM_END;
  }
  r.entryStart = PulledOffset(r);
  if (!TakeByte(*r.decoder, in, &marker)) return Ended(end, QUEN_ERROR_INCOMPLETE);
  r.entry = quen_entry{};
  r.entry.index = ++r.index;
  r.entry.count = r.count;
  r.entry.marker = marker;
  if (marker != kEntryMissing) r.stage = ArchiveReader::kName;
  return QUEN_OK;
}

// A stored name up to its zero byte; only its first QUEN_MAX_NAME_LENGTH bytes are kept.
int ReadName(ArchiveReader& r, quen_in_buffer& in, bool end) {
  quen_entry& e = r.entry;
  for (uint8_t c = 0;;) {
    if (!TakeByte(*r.decoder, in, &c)) return Ended(end, QUEN_ERROR_NAME_UNENDED);
    if (c == 0) break;
    // SAFETY: the name buffer ends after QUEN_MAX_NAME_LENGTH bytes and the zero byte.
    if (e.name_length < QUEN_MAX_NAME_LENGTH) {
      e.name[e.name_length++] = static_cast<char>(c);
    } else {
      e.name_too_long = 1;
    }
  }
  e.name[e.name_length] = '\0';
  r.decoder->walk = true;
  r.stage = ArchiveReader::kData;
  return QUEN_OK;
}

// Decodes the rest of a stored entry's stream, its bytes dropped, so that the next entry is found.
int SkipData(ArchiveReader& r, quen_in_buffer& in, bool end) {
  StreamDecoder& d = *r.decoder;
  if (d.walk) {
    // The block being handed out and those on the walkers are dropped.
    AbandonUnpack(d.pipeline, d.run);
    d.walk = false;
  }
  quen_out_buffer none{nullptr, 0, 0};
  int result = DecodeStream(d, none, in, end);
  if (result == QUEN_STREAM_END) {
    r.stage = ArchiveReader::kMarker;
    return QUEN_OK;
  }
  return result;
}

// One step of reading: QUEN_OK to go on, or the call's result.
int Step(ArchiveReader& r, quen_in_buffer& in, bool end) {
  switch (r.stage) {
    case ArchiveReader::kHeader: return ReadHeader(r, in, end);
    case ArchiveReader::kCount: return ReadCount(r, in, end);
    case ArchiveReader::kMarker: return ReadMarker(r, in, end);
    case ArchiveReader::kName: return ReadName(r, in, end);
    case ArchiveReader::kData: return SkipData(r, in, end);
    case ArchiveReader::kDone: break;
  }
  return QUEN_STREAM_END;
}

}  // namespace

void BeginReading(ArchiveReader& r, StreamDecoder* decoder) {
  r.decoder = decoder;
  ResetDecoder(*decoder);
}

int NextEntry(ArchiveReader& r, quen_in_buffer& in, bool end, quen_entry* entry) {
  if (r.error != QUEN_OK) return r.error;
  for (;;) {
    const ArchiveReader::Stage before = r.stage;
    const unsigned index = r.index;
    int result = Step(r, in, end);
    if (result == QUEN_ERROR_INCOMPLETE) {
      *entry = quen_entry{};
      entry->index = before == ArchiveReader::kCount ? 0 : index + 1;
      entry->count = r.count;
    } else if (result == QUEN_ERROR_NAME_UNENDED) {
      *entry = r.entry;  // the index and count, the name so far
    }
    if (quen_is_error(result)) return r.error = result;
    if (result != QUEN_OK) return result;
    // An entry is complete once its marker says "missing" or its name has been read.
    const bool missingRead = before == ArchiveReader::kMarker && r.stage == ArchiveReader::kMarker;
    if (missingRead || (before == ArchiveReader::kName && r.stage == ArchiveReader::kData)) {
      *entry = r.entry;
      return QUEN_OK;
    }
  }
}

int ReadEntryData(ArchiveReader& r, quen_out_buffer& out, quen_in_buffer& in, bool end) {
  if (r.error != QUEN_OK) return r.error;
  if (r.stage != ArchiveReader::kData) return QUEN_ERROR_STAGE;
  int result = DecodeStream(*r.decoder, out, in, end);
  if (result == QUEN_STREAM_END) r.stage = ArchiveReader::kMarker;
  if (quen_is_error(result)) r.error = result;
  return result;
}

// ---- Reading through the caller's read function -----------------------------------------------

namespace {

bool Pulling(const ArchiveReader& r) { return r.pull.read != nullptr; }

}  // namespace

int SetSource(ArchiveReader& r, quen_read_fn read, void* opaque) {
  if (r.stage != ArchiveReader::kHeader || r.headerGot > 0 || Pulling(r)) return QUEN_ERROR_STAGE;
  const Allocator& a = r.decoder->allocator;
  r.pull.buffer = static_cast<uint8_t*>(a.Allocate(kPullBufferBytes));
  if (r.pull.buffer == nullptr) return QUEN_ERROR_MEMORY;
  r.pull.read = read;
  r.pull.opaque = opaque;
  r.decoder->heldElsewhere = kPullBufferBytes;
  r.pull.in = quen_in_buffer{r.pull.buffer, 0, 0};
  return QUEN_OK;
}

int PullHeader(ArchiveReader& r) {
  if (!Pulling(r)) return QUEN_ERROR_STAGE;
  if (r.error != QUEN_OK) return r.error;
  while (r.stage == ArchiveReader::kHeader) {
    const int result = Step(r, r.pull.in, r.pull.ended);
    if (result == QUEN_NEED_INPUT) {
      FillPulled(r.pull);
    } else if (quen_is_error(result)) {
      return r.error = result;
    }
  }
  return QUEN_OK;
}

int PullEntry(ArchiveReader& r, quen_entry* entry) {
  if (!Pulling(r)) return QUEN_ERROR_STAGE;
  if (r.stage == ArchiveReader::kData) {
    const int skipped = PullData(r, nullptr, nullptr, true);
    if (skipped != QUEN_STREAM_END) return skipped;
  }
  for (;;) {
    const int result = NextEntry(r, r.pull.in, r.pull.ended, entry);
    if (result != QUEN_NEED_INPUT) return result;
    FillPulled(r.pull);
  }
}

void ReleaseReader(ArchiveReader& r) {
  if (r.pull.buffer != nullptr) r.decoder->heldElsewhere = 0;
  r.decoder->allocator.Free(r.pull.buffer);
  r.pull = PulledInput{};
}
