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

// ---- Packing files pulled from a source ------------------------------------------------------

namespace {

// A quen_writer_pack run: the writer, the caller's source and output, and how it stands.
struct SourceRun {
  ArchiveWriter& w;
  const quen_source& source;
  quen_write_fn write;
  void* opaque;
  unsigned files = 0;       // files next made current
  unsigned wanted = 0;      // the entries left to add when the run began
  bool ranOut = false;      // next said no file is left before the count was reached
  bool stopped = false;     // write or end asked to stop
  int error = QUEN_OK;      // a name too long: nothing more is written
};

void Emit(SourceRun& run, const uint8_t* bytes, size_t count) {
  if (count == 0 || run.stopped || run.error != QUEN_OK) return;
  if (run.write(run.opaque, bytes, count) != 0) run.stopped = true;
}

void EmitPending(SourceRun& run) {
  ArchiveWriter& w = run.w;
  Emit(run, w.pending + w.pendingPos, w.pendingSize - w.pendingPos);
  w.pendingSize = w.pendingPos = 0;
}

void DrainToWrite(void* opaque, const uint8_t* bytes, size_t count) {
  SourceRun& run = *static_cast<SourceRun*>(opaque);
  run.w.encoder->progress.coded += count;
  Emit(run, bytes, count);
}

bool NextOfSource(void* opaque, bool* atItsTurn) {
  SourceRun& run = *static_cast<SourceRun*>(opaque);
  if (run.files == run.wanted) return false;
  int turn = 0;
  if (run.source.next(run.source.opaque, &turn) == 0) {
    run.ranOut = true;
    return false;
  }
  ++run.files;
  *atItsTurn = turn != 0;
  return true;
}

int32_t ReadOfSource(void* opaque, uint8_t* into, int32_t max, bool* last) {
  SourceRun& run = *static_cast<SourceRun*>(opaque);
  int ends = 0;
  size_t n = run.source.read(run.source.opaque, into, static_cast<size_t>(max), &ends);
  *last = ends != 0;
  // SAFETY: a read function that claims more than it was given room for is not trusted.
  return n > static_cast<size_t>(max) ? max : static_cast<int32_t>(n);
}

// The file's entry: its marker and name, or the missing marker. A name too long stops the run;
// its blocks are still coded (the pipeline may hold some already) but nothing more is written.
bool BeginOfSource(void* opaque, int64_t stream) {
  SourceRun& run = *static_cast<SourceRun*>(opaque);
  const char* name = run.source.begin(run.source.opaque, static_cast<unsigned>(stream));
  if (name == nullptr) {
    AddMissingEntry(run.w);
    EmitPending(run);
    return false;
  }
  int r = AddStoredEntry(run.w, name);
  if (r != QUEN_OK) {
    run.error = r;
    return true;
  }
  EmitPending(run);
  return true;
}

bool EndOfSource(void* opaque, int64_t stream) {
  SourceRun& run = *static_cast<SourceRun*>(opaque);
  run.w.inData = false;
  const bool goOn = run.source.end(run.source.opaque, static_cast<unsigned>(stream)) != 0;
  if (!goOn) run.stopped = true;
  return goOn && !run.stopped && run.error == QUEN_OK;
}

// Every file on the caller's thread, each block read straight into the context's text.
EncodeResult PackOnCaller(EncoderContext& c, SourceRun& run, int32_t blockSize) {
  for (int64_t stream = 0;; ++stream) {
    bool atItsTurn = false;
    if (!NextOfSource(&run, &atItsTurn)) return kEncodeOk;
    if (BeginOfSource(&run, stream)) {
      BeginEncodeStream(c);
      for (;;) {
        bool last = false;
        const int32_t n = ReadOfSource(&run, EncoderText(c), blockSize, &last);
        if (EncodeBlock(c, n) != kEncodeOk) return kEncodeInternalError;
        if (n == 0) break;
        // A read error ends the file as its end would, after the bytes read before it.
        if (last) {
          if (EncodeBlock(c, 0) != kEncodeOk) return kEncodeInternalError;
          break;
        }
      }
    }
    if (!EndOfSource(&run, stream)) return kEncodeStopped;
  }
}

}  // namespace

int PackSourceFiles(ArchiveWriter& w, const quen_source& source, quen_write_fn write,
                    void* opaque) {
  if (w.inData) return QUEN_ERROR_STAGE;
  StreamEncoder& e = *w.encoder;
  if (e.error != QUEN_OK) return e.error;
  if (int r = PrepareEncoder(e)) return e.error = r;
  SourceRun run{w, source, write, opaque};
  run.wanted = w.count - w.added;
  EmitPending(run);
  EncoderContext& c = *e.context;
  SetEncoderOutput(c, DrainToWrite, &run);
  const EncodeResult r = e.pipeline != nullptr ? PackStreams(*e.pipeline, c, PackSource{
                                                     ReadOfSource, NextOfSource, BeginOfSource,
                                                     EndOfSource, &run})
                                               : PackOnCaller(c, run, e.blockSize);
  // The encoder's own streams drain into caller buffers again from their next start.
  w.inData = false;
  if (r == kEncodeInternalError) return e.error = QUEN_ERROR_INTERNAL;
  if (run.error != QUEN_OK) return run.error;
  if (run.stopped) return QUEN_ERROR_STOPPED;
  if (run.ranOut) return QUEN_ERROR_STAGE;
  EmitPending(run);
  return run.stopped ? QUEN_ERROR_STOPPED : QUEN_STREAM_END;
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
  d.walk = false;
  d.blockPos = d.blockLength;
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

// Reads the next bytes into the buffer once its bytes are all taken; false at the input's end.
bool FillPulled(PulledInput& p) {
  if (p.ended) return false;
  p.consumed += p.in.size;
  size_t got = p.read(p.opaque, p.buffer, kPullBufferBytes);
  // SAFETY: a read function that claims more than it was given room for is not trusted.
  if (got > kPullBufferBytes) got = kPullBufferBytes;
  p.in = quen_in_buffer{p.buffer, got, 0};
  if (got == 0) p.ended = true;
  return got > 0;
}

// The range coder's refill: the buffer's next bytes, or the end of the input.
bool RefillPulled(void* opaque, RangeCoder& rc) {
  PulledInput& p = *static_cast<PulledInput*>(opaque);
  p.in.pos = p.in.size;
  if (!FillPulled(p)) {
    rc.inputEnds = true;
    return false;
  }
  rc.in = p.buffer;
  rc.inEnd = p.buffer + p.in.size;
  return true;
}

// The caller's write, not called again once it asked to stop.
struct WriteSink {
  quen_write_fn write;
  void* opaque;
  bool stopped;
};

void WriteToSink(void* opaque, const uint8_t* bytes, size_t count) {
  WriteSink& sink = *static_cast<WriteSink*>(opaque);
  if (!sink.stopped && sink.write(sink.opaque, bytes, count) != 0) sink.stopped = true;
}

// Decodes the stream block by block on the caller's thread. kDecodeEnd when it ended whole.
int32_t DecodeOnCaller(DecoderContext& c, WriteSink& sink, bool walk) {
  for (;;) {
    const int32_t n = DecodeBlock(c, walk);
    if (n == kDecodeInternalError) return n;
    if (n < 0 || c.rc.pastEnd) return kDecodeDamaged;
    if (n == 0) return kDecodeEnd;
    if (walk) WriteToSink(&sink, c.output, static_cast<size_t>(n));
    if (sink.stopped) return kDecodeEnd;
  }
}

bool Pulling(const ArchiveReader& r) { return r.pull.read != nullptr; }

}  // namespace

int SetSource(ArchiveReader& r, quen_read_fn read, void* opaque) {
  if (r.stage != ArchiveReader::kHeader || r.headerGot > 0 || Pulling(r)) return QUEN_ERROR_STAGE;
  const Allocator& a = r.decoder->allocator;
  r.pull.buffer = static_cast<uint8_t*>(a.Allocate(kPullBufferBytes));
  if (r.pull.buffer == nullptr) return QUEN_ERROR_MEMORY;
  r.pull.read = read;
  r.pull.opaque = opaque;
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

int PullData(ArchiveReader& r, quen_write_fn write, void* opaque, bool checkOnly) {
  if (r.error != QUEN_OK) return r.error;
  if (!Pulling(r) || r.stage != ArchiveReader::kData) return QUEN_ERROR_STAGE;
  StreamDecoder& d = *r.decoder;
  DecoderContext& c = *d.context;
  ApplyDecoderParams(d);
  PulledInput& p = r.pull;
  SetDecoderInput(c, p.buffer + p.in.pos, p.in.size - p.in.pos, p.ended, RefillPulled, &p);
  SetCodedInput(d.progress, c.rc, p.buffer, 0, &p.consumed, PulledOffset(r));
  BeginDecodeStream(c);
  WriteSink sink{write, opaque, false};
  UnpackPipeline* pipeline = checkOnly ? nullptr : DecoderPipeline(d);
  const int32_t result = pipeline != nullptr ? UnpackStream(*pipeline, c, WriteToSink, &sink)
                                             : DecodeOnCaller(c, sink, !checkOnly);
  // The coder read from the buffer (refilled as it went): the stream ends where it stopped.
  p.in.pos = static_cast<size_t>(c.rc.in - p.buffer);
  if (result == kDecodeInternalError) return r.error = QUEN_ERROR_INTERNAL;
  if (result != kDecodeEnd) {
    d.damage = c.rc.status != kStatusOk ? c.rc.status : kStatusTruncated;
    return r.error = d.damage == kStatusTruncated ? QUEN_ERROR_TRUNCATED : QUEN_ERROR_DAMAGED;
  }
  if (sink.stopped) return r.error = QUEN_ERROR_STOPPED;
  r.stage = ArchiveReader::kMarker;
  return QUEN_STREAM_END;
}

void ReleaseReader(ArchiveReader& r) {
  r.decoder->allocator.Free(r.pull.buffer);
  r.pull = PulledInput{};
}
