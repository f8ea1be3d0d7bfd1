// SPDX-License-Identifier: MIT
// The C functions of quen.h: the handles, argument checks, parameters, error codes and their
// messages. No C++ exception leaves a function here. Relies on the stream codec
// (lib/stream_codec.h) and the archive container (lib/archive.h), through the handles of
// lib/api.h.
#include <cstddef>
#include <new>

#include "lib/api.h"

namespace {

// Puts a C interface over the stream codec and the archive container. An entry point checks its
// pointers, buffers and stage first, then forwards to the codec or archive held in the handle; the
// calls that code data through the stream codec run inside Guarded, so that no exception reaches a
// C caller. Handles live in memory from the caller's allocator, and a copy of it stays in the
// handle for the matching free. Writers and readers get a pointer to the stream of an existing
// encoder or decoder, which therefore has to outlive their use. Parameters and progress callbacks
// can change only while that stream has not started.
Allocator FromC(const quen_allocator* a) {
  Allocator out;
  // Both functions are taken or neither: with only alloc set, the default Allocator is used whole,
  // so that memory from one allocator is not handed to the free of another.
  if (a != nullptr && a->alloc != nullptr && a->free != nullptr) {
    out.alloc = a->alloc;
    out.free = a->free;
    out.opaque = a->opaque;
  }
  return out;
}

// Runs body, turning any exception into an error code.
template <typename Body>
int Guarded(Body body) {
  // Handlers are tried in order, so bad_alloc has to come before the catch-all; behind it, a lack
  // of memory would be reported as an internal error.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return QUEN_ERROR_MEMORY;
  } catch (...) {
    return QUEN_ERROR_INTERNAL;
  }
}

// The handles hold no over-aligned member: the allocator's alignment (malloc's) suffices.
template <typename T, typename... Args>
T* NewIn(const Allocator& a, Args&&... args) {
  static_assert(alignof(T) <= alignof(std::max_align_t), "a handle needs aligned placement");
  void* memory = a.Allocate(sizeof(T));
  if (memory == nullptr) return nullptr;
  try {
    // With no arguments the braces are empty, which value-initialises the members of a plain
    // aggregate that have no initialiser of their own, instead of leaving them indeterminate.
    return new (memory) T{static_cast<Args&&>(args)...};
  } catch (...) {
    // The object never came to life, so only its memory is given back. The caller sees the same
    // null as for a failed allocation.
    a.Free(memory);
    return nullptr;
  }
}

// The allocator must not be the one stored inside object: it is still needed for Free after the
// destructor has ended that member's life. This is why the callers pass a temporary copy, which
// lasts until the whole call is over.
template <typename T>
void DeleteIn(T* object, const Allocator& a) {
  object->~T();
  a.Free(object);
}

// Takes 64 bits so that a parameter is checked before it is narrowed. Cut to 32 bits first, 2^32 +
// QUEN_MIN_BLOCK_SIZE would pass as the minimum itself.
bool ValidBlockSize(uint64_t v) { return v >= QUEN_MIN_BLOCK_SIZE && v <= QUEN_MAX_BLOCK_SIZE; }

// Sets one of the parameters every context has; stream: the context's codec state.
template <typename Stream>
int SetParam(Stream& stream, int param, uint64_t value) {
  // The stage is tested before the value, so a started stream answers QUEN_ERROR_STAGE even to an
  // unknown parameter or a value out of range.
  if (stream.started) return QUEN_ERROR_STAGE;
  switch (param) {
    case QUEN_PARAM_BLOCK_SIZE:
      if (!ValidBlockSize(value)) return QUEN_ERROR_PARAMETER;
      stream.blockSize = static_cast<int32_t>(value);
      return QUEN_OK;
    case QUEN_PARAM_THREADS:
      // Only the upper bound is tested; 0 is accepted and stored as it is.
      if (value > QUEN_MAX_THREADS) return QUEN_ERROR_PARAMETER;
      stream.threads = value;
      return QUEN_OK;
    case QUEN_PARAM_MEMORY_LIMIT:
      stream.memoryLimit = value;
      return QUEN_OK;
  }
  return QUEN_ERROR_PARAMETER;
}

// Has no stage test, unlike SetParam, so the settings can be read in the middle of a stream. For
// an unknown parameter *value is left as it was.
template <typename Stream>
int GetParam(const Stream& stream, int param, uint64_t* value) {
  if (value == nullptr) return QUEN_ERROR_PARAMETER;
  switch (param) {
    case QUEN_PARAM_BLOCK_SIZE: *value = static_cast<uint64_t>(stream.blockSize); return QUEN_OK;
    case QUEN_PARAM_THREADS: *value = stream.threads; return QUEN_OK;
    case QUEN_PARAM_MEMORY_LIMIT: *value = stream.memoryLimit; return QUEN_OK;
  }
  return QUEN_ERROR_PARAMETER;
}

// A null src goes only with size 0, and then pos must be 0 too. pos == size is valid and means no
// input, which a caller needs when it has only the end left to declare. As pos never exceeds size
// here, size - pos cannot wrap round.
bool ValidIn(const quen_in_buffer* in) {
  return in != nullptr && in->pos <= in->size && (in->src != nullptr || in->size == 0);
}

// The same rule for output: a full buffer (pos == size) is a valid argument, not an error, and so
// is a null dst of size 0.
bool ValidOut(const quen_out_buffer* out) {
  return out != nullptr && out->pos <= out->size && (out->dst != nullptr || out->size == 0);
}

// The reset after a failed one-shot call: the stream and its input go, but what the failure
// found stays for quen_decoder_error_detail until the next call or quen_decoder_reset.
void DropStream(StreamEncoder& e) { ResetEncoder(e); }
void DropStream(StreamDecoder& d) {
  const Status damage = d.damage;
  ResetDecoder(d);
  d.damage = damage;
}

// A whole stream from src into dst through code (EncodeStream or DecodeStream), the context
// reset before and after a failure (the failure's detail kept); *src_used (may be null)
// receives the input taken.
template <typename Stream, typename Code, typename Reset>
int OneShot(Stream& stream, Code code, Reset reset, void* dst, size_t dst_capacity,
            size_t* dst_size, const void* src, size_t src_size, size_t* src_used) {
  // Tested before the reset below, so a call refused for its arguments leaves a stream in progress
  // as it was.
  if (dst_size == nullptr || (dst == nullptr && dst_capacity > 0) ||
      (src == nullptr && src_size > 0)) {
    return QUEN_ERROR_PARAMETER;
  }
  return Guarded([&] {
    reset(stream);
    quen_in_buffer in{src, src_size, 0};
    quen_out_buffer out{dst, dst_capacity, 0};
    int r = code(stream, out, in, true);
    // The codec asks for more room as if another call could follow, but here dst is all there is,
    // so the request becomes a final error.
    if (r == QUEN_NEED_OUTPUT) r = QUEN_ERROR_DST_TOO_SMALL;
    // Everything but the end of the stream is a failure, a request for more input included, since
    // src was declared complete. *dst_size and *src_used are written only on success; after a
    // failure the bytes already in dst have no reported length.
    if (r != QUEN_STREAM_END) {
      DropStream(stream);
      return r;
    }
    *dst_size = out.pos;
    // Can be less than src_size when the coded stream ends before src does; the rest starts at src
    // + in.pos.
    if (src_used != nullptr) *src_used = in.pos;
    return static_cast<int>(QUEN_OK);
  });
}

// Other integers are refused rather than read as QUEN_CONTINUE, so the callers can pass on end ==
// QUEN_END as a plain bool.
bool ValidEnd(int end) { return end == QUEN_CONTINUE || end == QUEN_END; }

// The two sources are independent: damage describes bad input, failure a broken invariant, and
// without the latter the texts are null and the line is 0. The texts are copied as pointers; those
// recorded through QUEN_CHECK_FAILS belong to static objects and so outlive the handle.
quen_error_detail DetailOf(Status damage, const InternalCheck* failure) {
  quen_error_detail d{static_cast<int>(damage), nullptr, nullptr, nullptr, 0};
  if (failure != nullptr) {
    d.condition = failure->condition;
    d.function = failure->function;
    d.file = failure->file;
    d.line = failure->line;
  }
  return d;
}

// The damage codes of quen.h name the decoders' statuses one for one, and the phases the
// contexts' progress phases.
constexpr bool Same(int a, int b) { return a == b; }
// quen_damage_message casts from one numbering to the other, so they must agree. The last value is
// among those compared: an enumerator inserted into Status alone would move kStatusBadChain from
// 11 to 12 and stop the build here. Same takes ints, which lets enumerators of two different types
// be compared.
static_assert(Same(QUEN_DAMAGE_TRUNCATED, kStatusTruncated) && Same(QUEN_DAMAGE_CHAIN, kStatusBadChain) &&
                  Same(QUEN_DAMAGE_BIT_LENGTH, kStatusBadPrefix) && Same(QUEN_DAMAGE_NO_START, kStatusNoStart),
              "quen_damage follows Status");
static_assert(Same(QUEN_PHASE_SORTING, kPhaseSorting) && Same(QUEN_PHASE_SORTED, kPhaseSorted) &&
                  Same(QUEN_PHASE_DECODED, kPhaseDecoded),
              "quen_phase follows ProgressPhase");

}  // namespace

extern "C" {

unsigned quen_version_number(void) { return QUEN_VERSION_NUMBER; }
const char* quen_version_string(void) { return QUEN_VERSION_STRING; }

// Only the sign counts, so error codes must be negative and the results that ask for more data or
// room must not be. For example, -1 gives 1, while 0 gives 0.
int quen_is_error(int code) { return code < 0 ? 1 : 0; }

const char* quen_error_message(int code) {
  switch (code) {
    case QUEN_OK: return "no error";
    case QUEN_STREAM_END: return "end of the stream";
    case QUEN_NEED_INPUT: return "more input is needed";
    case QUEN_NEED_OUTPUT: return "more output room is needed";
    case QUEN_ERROR_PARAMETER: return "invalid argument";
    case QUEN_ERROR_MEMORY: return "not enough memory";
    case QUEN_ERROR_MEMORY_LIMIT: return "the block size needs more memory than the limit";
    case QUEN_ERROR_DAMAGED:
      return "damaged coded stream (or one coded with a larger block size than the decoder's)";
    case QUEN_ERROR_TRUNCATED: return "the input ends inside a coded stream";
    case QUEN_ERROR_INTERNAL: return "internal error";
    case QUEN_ERROR_STAGE: return "call out of order";
    case QUEN_ERROR_DST_TOO_SMALL: return "destination buffer too small";
    case QUEN_ERROR_SIGNATURE: return "invalid signature";
    case QUEN_ERROR_BLOCK_SIZE: return "invalid block size";
    case QUEN_ERROR_NAME_TOO_LONG: return "name longer than 198 bytes";
    case QUEN_ERROR_NAME_UNENDED: return "a stored name has no end";
    case QUEN_ERROR_INCOMPLETE: return "the archive ends before an entry";
    case QUEN_ERROR_TRAILING_BYTES: return "bytes after the last entry";
    case QUEN_ERROR_STOPPED: return "stopped by a callback";
  }
  return "unknown error";
}

// The allocator can be stored only after the handle exists, as it also supplies the handle's own
// memory. Its function pointers and opaque are copied, so the caller's struct may go away after
// this call, but what opaque points to must last until the handle is freed.
quen_encoder* quen_encoder_create(const quen_allocator* allocator) {
  const Allocator a = FromC(allocator);
  quen_encoder* e = NewIn<quen_encoder>(a);
  if (e != nullptr) e->stream.allocator = a;
  return e;
}

quen_decoder* quen_decoder_create(const quen_allocator* allocator) {
  const Allocator a = FromC(allocator);
  quen_decoder* d = NewIn<quen_decoder>(a);
  if (d != nullptr) d->stream.allocator = a;
  return d;
}

// What the stream owns goes first, while the stream and its allocator are still alive; the
// handle's own memory goes last. Null is accepted and does nothing, as with free().
void quen_encoder_free(quen_encoder* e) {
  if (e == nullptr) return;
  ReleaseEncoder(e->stream);
  DeleteIn(e, Allocator(e->stream.allocator));
}

void quen_decoder_free(quen_decoder* d) {
  if (d == nullptr) return;
  ReleaseDecoder(d->stream);
  DeleteIn(d, Allocator(d->stream.allocator));
}

int quen_encoder_set_param(quen_encoder* e, int param, uint64_t value) {
  return e == nullptr ? QUEN_ERROR_PARAMETER : SetParam(e->stream, param, value);
}

int quen_decoder_set_param(quen_decoder* d, int param, uint64_t value) {
  if (d == nullptr) return QUEN_ERROR_PARAMETER;
  // The wide queue belongs to decoders alone, so it is handled here and not in the shared
  // SetParam; an encoder asked for it answers QUEN_ERROR_PARAMETER. The checks keep SetParam's
  // order, stage before value.
  if (param != QUEN_PARAM_WIDE_QUEUE) return SetParam(d->stream, param, value);
  if (d->stream.started) return QUEN_ERROR_STAGE;
  if (value > 1) return QUEN_ERROR_PARAMETER;
  d->stream.wideQueue = value == 1;
  return QUEN_OK;
}

int quen_encoder_get_param(const quen_encoder* e, int param, uint64_t* value) {
  return e == nullptr ? QUEN_ERROR_PARAMETER : GetParam(e->stream, param, value);
}

int quen_decoder_get_param(const quen_decoder* d, int param, uint64_t* value) {
  // value is tested here as well as in GetParam, because the wide-queue branch writes through it
  // without going there.
  if (d == nullptr || value == nullptr) return QUEN_ERROR_PARAMETER;
  if (param != QUEN_PARAM_WIDE_QUEUE) return GetParam(d->stream, param, value);
  *value = d->stream.wideQueue ? 1 : 0;
  return QUEN_OK;
}

int quen_encoder_reset(quen_encoder* e) {
  if (e == nullptr) return QUEN_ERROR_PARAMETER;
  ResetEncoder(e->stream);
  return QUEN_OK;
}

int quen_decoder_reset(quen_decoder* d) {
  if (d == nullptr) return QUEN_ERROR_PARAMETER;
  ResetDecoder(d->stream);
  return QUEN_OK;
}

// 0 stands for a refused block size, not for a need of no memory. The test runs before the cast,
// so a size out of range never turns into an int32_t.
size_t quen_encoder_memory(uint32_t block_size) {
  return ValidBlockSize(block_size) ? EncoderContextBytes(static_cast<int32_t>(block_size)) : 0;
}

size_t quen_decoder_memory(uint32_t block_size) {
  return ValidBlockSize(block_size) ? DecoderContextBytes(static_cast<int32_t>(block_size)) : 0;
}

size_t quen_encoder_memory_threads(uint32_t block_size, unsigned threads) {
  if (!ValidBlockSize(block_size) || threads > QUEN_MAX_THREADS) return 0;
  return EncoderBytes(static_cast<int32_t>(block_size), threads);
}

size_t quen_decoder_memory_threads(uint32_t block_size, unsigned threads) {
  if (!ValidBlockSize(block_size) || threads > QUEN_MAX_THREADS) return 0;
  return DecoderBytes(static_cast<int32_t>(block_size), threads);
}

int quen_encoder_prepare(quen_encoder* e) {
  if (e == nullptr) return QUEN_ERROR_PARAMETER;
  if (e->stream.started) return QUEN_ERROR_STAGE;
  return Guarded([&] { return PrepareEncoder(e->stream); });
}

// Sets one of two independent callback slots; the other, for bytes, has its own function and
// opaque and is left alone. The function and its opaque are written one after the other without a
// lock, which the stage test keeps out of a started stream. A null fn is stored like any other.
int quen_encoder_set_progress(quen_encoder* e, quen_progress_fn fn, void* opaque) {
  if (e == nullptr) return QUEN_ERROR_PARAMETER;
  if (e->stream.started) return QUEN_ERROR_STAGE;
  e->stream.progress.fn = fn;
  e->stream.progress.opaque = opaque;
  return QUEN_OK;
}

int quen_decoder_set_progress(quen_decoder* d, quen_progress_fn fn, void* opaque) {
  if (d == nullptr) return QUEN_ERROR_PARAMETER;
  if (d->stream.started) return QUEN_ERROR_STAGE;
  d->stream.progress.fn = fn;
  d->stream.progress.opaque = opaque;
  return QUEN_OK;
}

int quen_encoder_set_progress_bytes(quen_encoder* e, quen_progress_bytes_fn fn, void* opaque) {
  if (e == nullptr) return QUEN_ERROR_PARAMETER;
  if (e->stream.started) return QUEN_ERROR_STAGE;
  e->stream.progress.bytesFn = fn;
  e->stream.progress.bytesOpaque = opaque;
  return QUEN_OK;
}

int quen_decoder_set_progress_bytes(quen_decoder* d, quen_progress_bytes_fn fn, void* opaque) {
  if (d == nullptr) return QUEN_ERROR_PARAMETER;
  if (d->stream.started) return QUEN_ERROR_STAGE;
  d->stream.progress.bytesFn = fn;
  d->stream.progress.bytesOpaque = opaque;
  return QUEN_OK;
}

const char* quen_damage_message(int damage) {
  // Keeps the cast below within the enumerators of Status: QUEN_DAMAGE_CHAIN equals
  // kStatusBadChain, 11, so 12 is answered here.
  if (damage < QUEN_DAMAGE_NONE || damage > QUEN_DAMAGE_CHAIN) return "unknown error";
  return StatusMessage(static_cast<Status>(damage));
}

// An encoder reads no coded input, so its damage is always kStatusOk and only a broken invariant
// can show. The context may not exist yet, in which case there is no failure to report either.
int quen_encoder_error_detail(const quen_encoder* e, quen_error_detail* detail) {
  if (e == nullptr || detail == nullptr) return QUEN_ERROR_PARAMETER;
  *detail = DetailOf(kStatusOk, e->stream.context != nullptr ? e->stream.context->failure : nullptr);
  return QUEN_OK;
}

int quen_decoder_error_detail(const quen_decoder* d, quen_error_detail* detail) {
  if (d == nullptr || detail == nullptr) return QUEN_ERROR_PARAMETER;
  const DecoderContext* c = d->stream.context;
  *detail = DetailOf(d->stream.damage, c != nullptr ? c->failure : nullptr);
  return QUEN_OK;
}

uint64_t quen_encode_bound(uint64_t src_size, uint32_t block_size) {
  return ValidBlockSize(block_size) ? CodedBound(src_size, static_cast<int32_t>(block_size)) : 0;
}

int quen_encode(quen_encoder* e, void* dst, size_t dst_capacity, size_t* dst_size, const void* src,
                size_t src_size) {
  if (e == nullptr) return QUEN_ERROR_PARAMETER;
  return OneShot(e->stream, EncodeStream, ResetEncoder, dst, dst_capacity, dst_size, src, src_size,
                 nullptr);
}

int quen_decode(quen_decoder* d, void* dst, size_t dst_capacity, size_t* dst_size, const void* src,
                size_t src_size, size_t* src_used) {
  if (d == nullptr) return QUEN_ERROR_PARAMETER;
  // src_used lets the caller find bytes that follow the coded stream in src; quen_encode passes
  // null in its place.
  return OneShot(d->stream, DecodeStream, ResetDecoder, dst, dst_capacity, dst_size, src, src_size,
                 src_used);
}

int quen_encode_stream(quen_encoder* e, quen_out_buffer* out, quen_in_buffer* in, int end) {
  if (e == nullptr || !ValidOut(out) || !ValidIn(in) || !ValidEnd(end)) return QUEN_ERROR_PARAMETER;
  // The caller's own structs are passed on, so their pos members move in place and the next call
  // goes on from where this one stopped.
  return Guarded([&] { return EncodeStream(e->stream, *out, *in, end == QUEN_END); });
}

int quen_decode_stream(quen_decoder* d, quen_out_buffer* out, quen_in_buffer* in, int end) {
  if (d == nullptr || !ValidOut(out) || !ValidIn(in) || !ValidEnd(end)) return QUEN_ERROR_PARAMETER;
  return Guarded([&] { return DecodeStream(d->stream, *out, *in, end == QUEN_END); });
}

// Hands out a pointer into the decoder's own storage, not a copy, so the bytes should be used or
// copied before the next call on d.
int quen_decoder_unused(const quen_decoder* d, const void** bytes, size_t* size) {
  if (d == nullptr || bytes == nullptr || size == nullptr) return QUEN_ERROR_PARAMETER;
  *bytes = d->stream.held.data + d->stream.held.pos;
  *size = HeldBytes(d->stream);
  return QUEN_OK;
}

quen_writer* quen_writer_create(quen_encoder* e, unsigned entry_count) {
  // Null is the only sign of failure, so a bad entry count and a lack of memory look the same to
  // the caller.
  if (e == nullptr || entry_count > QUEN_MAX_ENTRIES) return nullptr;
  quen_writer* w = NewIn<quen_writer>(e->stream.allocator);
  if (w == nullptr) return nullptr;
  // A copy of the writer's own, so that quen_writer_free does not reach into the encoder to find
  // it.
  w->allocator = e->stream.allocator;
  BeginArchive(w->archive, &e->stream, entry_count);
  return w;
}

void quen_writer_free(quen_writer* w) {
  if (w != nullptr) DeleteIn(w, Allocator(w->allocator));
}

int quen_writer_add_file(quen_writer* w, const char* name) {
  if (w == nullptr || name == nullptr) return QUEN_ERROR_PARAMETER;
  return AddStoredEntry(w->archive, name);
}

int quen_writer_add_missing(quen_writer* w) {
  return w == nullptr ? QUEN_ERROR_PARAMETER : AddMissingEntry(w->archive);
}

int quen_writer_write(quen_writer* w, quen_out_buffer* out, quen_in_buffer* in, int end) {
  if (w == nullptr || !ValidOut(out) || !ValidIn(in) || !ValidEnd(end)) return QUEN_ERROR_PARAMETER;
  return Guarded([&] { return WriteEntryData(w->archive, *out, *in, end == QUEN_END); });
}

int quen_writer_finish(quen_writer* w, quen_out_buffer* out) {
  if (w == nullptr || !ValidOut(out)) return QUEN_ERROR_PARAMETER;
  return FinishArchive(w->archive, *out);
}

// A null src gives 0 whatever size says; how many bytes a signature needs is left to HasSignature.
int quen_is_archive(const void* src, size_t size) {
  return src != nullptr && HasSignature(static_cast<const uint8_t*>(src), size) ? 1 : 0;
}

quen_reader* quen_reader_create(quen_decoder* d) {
  if (d == nullptr) return nullptr;
  quen_reader* r = NewIn<quen_reader>(d->stream.allocator);
  if (r == nullptr) return nullptr;
  r->allocator = d->stream.allocator;
  // The reader works through this pointer afterwards, as quen_reader_unused does when it looks up
  // the held bytes, so the decoder must not be freed first.
  BeginReading(r->archive, &d->stream);
  return r;
}

void quen_reader_free(quen_reader* r) {
  if (r == nullptr) return;
  DropPulled(r->archive);  // no write of an overlapped entry comes after this
  // Comes before DeleteIn, which ends the life of the archive that this call works on.
  ReleaseReader(r->archive);
  DeleteIn(r, Allocator(r->allocator));
}

int quen_reader_next_entry(quen_reader* r, quen_in_buffer* in, int end, quen_entry* entry) {
  if (r == nullptr || !ValidIn(in) || !ValidEnd(end) || entry == nullptr) {
    return QUEN_ERROR_PARAMETER;
  }
  if (r->archive.pull.read != nullptr) return QUEN_ERROR_STAGE;  // the reader pulls its input
  return Guarded([&] { return NextEntry(r->archive, *in, end == QUEN_END, entry); });
}

int quen_reader_read(quen_reader* r, quen_out_buffer* out, quen_in_buffer* in, int end) {
  if (r == nullptr || !ValidOut(out) || !ValidIn(in) || !ValidEnd(end)) return QUEN_ERROR_PARAMETER;
  // A non-null pull.read marks a reader that fetches its own input. Bytes handed in by the caller
  // have no place in that sequence, so both calls that take an input buffer refuse such a reader.
  if (r->archive.pull.read != nullptr) return QUEN_ERROR_STAGE;
  return Guarded([&] { return ReadEntryData(r->archive, *out, *in, end == QUEN_END); });
}

int quen_reader_unused(const quen_reader* r, const void** bytes, size_t* size) {
  if (r == nullptr || bytes == nullptr || size == nullptr) return QUEN_ERROR_PARAMETER;
  const PulledInput& p = r->archive.pull;
  // A pulling reader has its unread bytes in its own buffer: with in.size 100 and in.pos 60, the
  // 40 bytes from buffer + 60. Otherwise they are the ones the decoder holds, as in
  // quen_decoder_unused.
  if (p.read != nullptr) {
    *bytes = p.buffer + p.in.pos;
    *size = p.in.size - p.in.pos;
    return QUEN_OK;
  }
  const StreamDecoder& d = *r->archive.decoder;
  *bytes = d.held.data + d.held.pos;
  *size = HeldBytes(d);
  return QUEN_OK;
}

int quen_writer_pack(quen_writer* w, const quen_source* source, quen_write_fn write, void* opaque) {
  // All four callbacks of the source and the write function are required and tested before any
  // work, so packing does not stop halfway at a null one.
  if (w == nullptr || source == nullptr || write == nullptr || source->next == nullptr ||
      source->read == nullptr || source->begin == nullptr || source->end == nullptr) {
    return QUEN_ERROR_PARAMETER;
  }
  return Guarded([&] { return PackSourceFiles(w->archive, *source, write, opaque); });
}

int quen_reader_set_source(quen_reader* r, quen_read_fn read, void* opaque) {
  if (r == nullptr || read == nullptr) return QUEN_ERROR_PARAMETER;
  return SetSource(r->archive, read, opaque);
}

int quen_reader_pull_header(quen_reader* r, uint32_t* block_size) {
  if (r == nullptr) return QUEN_ERROR_PARAMETER;
  return Guarded([&] {
    const int result = PullHeader(r->archive);
    // block_size is optional, and is written only once the header has been read without error.
    if (result == QUEN_OK && block_size != nullptr) {
      *block_size = static_cast<uint32_t>(r->archive.decoder->blockSize);
    }
    return result;
  });
}

int quen_reader_pull_entry(quen_reader* r, quen_entry* entry) {
  if (r == nullptr || entry == nullptr) return QUEN_ERROR_PARAMETER;
  return Guarded([&] { return PullEntry(r->archive, entry); });
}

int quen_reader_pull_data(quen_reader* r, quen_write_fn write, void* opaque, unsigned flags) {
  const bool checkOnly = (flags & QUEN_PULL_CHECK_ONLY) != 0;
  const bool overlap = (flags & QUEN_PULL_OVERLAP) != 0;
  // Unknown flag bits are refused, and so is the pair of check-only and overlap. write may be null
  // only when checking, where no output is to be delivered: flags 0 with a null write is an error,
  // QUEN_PULL_CHECK_ONLY with a null write is not.
  if (r == nullptr || (flags & ~(QUEN_PULL_CHECK_ONLY | QUEN_PULL_OVERLAP)) != 0 ||
      (checkOnly && overlap) || (write == nullptr && !checkOnly)) {
    return QUEN_ERROR_PARAMETER;
  }
  if (overlap) return Guarded([&] { return PullDataOverlapped(r->archive, write, opaque); });
  return Guarded([&] { return PullData(r->archive, write, opaque, checkOnly); });
}

int quen_reader_set_pull_done(quen_reader* r, quen_done_fn done) {
  if (r == nullptr) return QUEN_ERROR_PARAMETER;
  // The callback cannot be exchanged while overlapped entries are outstanding, so a change never
  // falls between the start of such an entry and its completion. A null done is stored without
  // complaint.
  if (r->archive.overlappedCount > 0) return QUEN_ERROR_STAGE;
  r->archive.pullDone = done;
  return QUEN_OK;
}

int quen_reader_pull_finish(quen_reader* r) {
  if (r == nullptr) return QUEN_ERROR_PARAMETER;
  return Guarded([&] { return FinishPulled(r->archive); });
}

int quen_reader_position(const quen_reader* r, uint64_t* entry_start, uint64_t* next) {
  if (r == nullptr) return QUEN_ERROR_PARAMETER;
  // Offsets are reported only for input the reader pulls itself. Either result pointer may be
  // null, and on an error neither is written.
  if (r->archive.pull.read == nullptr) return QUEN_ERROR_STAGE;
  if (entry_start != nullptr) *entry_start = r->archive.entryStart;
  if (next != nullptr) *next = PulledOffset(r->archive);
  return QUEN_OK;
}

}  // extern "C"
