// SPDX-License-Identifier: MIT
/* quen.h: the public interface of libquen, the block-sorting archiver's library. Coded streams
 * of one stored file (one-shot and streaming) and whole archives (header, entries, streams),
 * through caller-owned contexts. Plain C99 and C++; needs only <stddef.h> and <stdint.h>.
 *
 * Conventions. Every function that can fail returns an int: QUEN_OK (0) or another value >= 0
 * that says how the call ended, or a negative error code (test with quen_is_error, name with
 * quen_error_message). Nothing in the library prints, exits or aborts, and nothing is global:
 * any number of contexts may work at once, each used by one thread at a time. */
#ifndef QUEN_H
#define QUEN_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) && defined(QUEN_BUILDING_LIBRARY)
#define QUEN_API __attribute__((visibility("default")))
#else
#define QUEN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Version ---- */
#define QUEN_VERSION_MAJOR 1
#define QUEN_VERSION_MINOR 2
#define QUEN_VERSION_PATCH 0
#define QUEN_VERSION_NUMBER \
  (QUEN_VERSION_MAJOR * 10000 + QUEN_VERSION_MINOR * 100 + QUEN_VERSION_PATCH)
#define QUEN_VERSION_STRING "1.2.0"

/* @return : QUEN_VERSION_NUMBER of the library linked at run time. */
QUEN_API unsigned quen_version_number(void);
/* @return : QUEN_VERSION_STRING of the library linked at run time (static storage). */
QUEN_API const char* quen_version_string(void);

/* ---- Limits of the format ---- */
#define QUEN_MIN_BLOCK_SIZE 1u
#define QUEN_MAX_BLOCK_SIZE 0x10000000u    /* 256 MiB */
#define QUEN_DEFAULT_BLOCK_SIZE 0x400000u  /* 4 MiB */
#define QUEN_MAX_NAME_LENGTH 198u          /* bytes of a stored name, its zero byte apart */
#define QUEN_MAX_ENTRIES 255u              /* entries of one archive */
#define QUEN_MAX_THREADS 1024u          /* worker threads of one context */

/* ---- Results and errors ---- */
typedef enum quen_status {
  QUEN_OK = 0,                    /* done: all input taken, or all pending output handed over */
  QUEN_STREAM_END = 1,            /* the stream (or archive) is complete */
  QUEN_NEED_INPUT = 2,            /* decoding: every input byte is taken; give more, or QUEN_END */
  QUEN_NEED_OUTPUT = 3,           /* the output buffer is full and output is pending */
  QUEN_ERROR_PARAMETER = -1,      /* a null pointer, an unknown parameter or a value out of range */
  QUEN_ERROR_MEMORY = -2,         /* the allocator returned null */
  QUEN_ERROR_MEMORY_LIMIT = -3,   /* the block size needs more memory than the limit allows */
  QUEN_ERROR_DAMAGED = -4,        /* the coded stream is damaged (or was coded with a larger
                                     block size than the decoder's) */
  QUEN_ERROR_TRUNCATED = -5,      /* the input ends inside a coded stream */
  QUEN_ERROR_INTERNAL = -6,       /* a broken internal invariant (a bug, never bad input) */
  QUEN_ERROR_STAGE = -7,          /* a call out of order (see each function) */
  QUEN_ERROR_DST_TOO_SMALL = -8,  /* one-shot: the output does not fit the destination */
  QUEN_ERROR_SIGNATURE = -9,      /* archive: the input does not start with the signature */
  QUEN_ERROR_BLOCK_SIZE = -10,    /* archive: the header's block size is missing or out of range */
  QUEN_ERROR_NAME_TOO_LONG = -11, /* archive writer: a name over QUEN_MAX_NAME_LENGTH bytes */
  QUEN_ERROR_NAME_UNENDED = -12,  /* archive reader: the input ends inside a stored name */
  QUEN_ERROR_INCOMPLETE = -13,    /* archive reader: the input ends before an entry (or the count) */
  QUEN_ERROR_TRAILING_BYTES = -14, /* archive reader: bytes follow the last counted entry */
  QUEN_ERROR_STOPPED = -15         /* a callback of the caller asked to stop (since 1.1) */
} quen_status;

/* @return : 1 when code is an error code (negative), 0 otherwise. */
QUEN_API int quen_is_error(int code);
/* @return : a short English phrase for code (static storage); "unknown error" for a value that
 *           is no quen_status. */
QUEN_API const char* quen_error_message(int code);

/* ---- Memory and buffers ---- */

/* Where a context's memory comes from. alloc returns null when none is left, else memory aligned
 * as malloc's is (for any standard type; the library places what needs more inside larger
 * blocks itself); free receives what alloc returned. Both are called on the thread that
 * calls into the context. A null quen_allocator pointer means malloc and free. */
typedef struct quen_allocator {
  void* (*alloc)(void* opaque, size_t size);
  void (*free)(void* opaque, void* address);
  void* opaque;
} quen_allocator;

/* Input: the bytes src[pos..size-1] are unread; calls advance pos. */
typedef struct quen_in_buffer {
  const void* src;
  size_t size;
  size_t pos;
} quen_in_buffer;

/* Output: dst[pos..size-1] is free; calls write there and advance pos. */
typedef struct quen_out_buffer {
  void* dst;
  size_t size;
  size_t pos;
} quen_out_buffer;

/* Whether the input of a streaming call is the last (passed to the calls as an int). */
typedef enum quen_end {
  QUEN_CONTINUE = 0, /* more input may follow in later calls */
  QUEN_END = 1       /* the input ends with the bytes of this call's buffer */
} quen_end;

/* Parameters of a context, each a 64-bit value. */
typedef enum quen_param {
  QUEN_PARAM_BLOCK_SIZE = 1,  /* QUEN_MIN_BLOCK_SIZE..QUEN_MAX_BLOCK_SIZE; default 4 MiB. An
                                 archive reader takes it from the archive's header. */
  QUEN_PARAM_THREADS = 2,     /* worker threads beside the caller's thread (which the count
                                 leaves out, in both directions), 0..QUEN_MAX_THREADS;
                                 default 0: everything on the caller's thread. Used by every call that codes (blocks
                                 sorted and modelled on the workers) or decodes (the inverse
                                 walks of blocks on the workers, each with a set of block
                                 buffers of its own, while the caller's thread decodes the
                                 next; a large block's walk shared by idle workers): pushed
                                 buffers, the one-shot calls and the calls with callbacks
                                 alike (since 1.2; before, only quen_writer_pack and
                                 quen_reader_pull_data). Workers take their memory from malloc,
                                 not the context's allocator; output is the same byte for byte
                                 whatever the count. */
  QUEN_PARAM_MEMORY_LIMIT = 3, /* bytes a context may hold (context and buffered input, a
                                 pulling reader's buffer included); 0 (the default): no limit.
                                 The workers count where they are used: an encoder refuses
                                 them with QUEN_ERROR_MEMORY_LIMIT, a decoder then walks on
                                 the caller's thread. */
  QUEN_PARAM_WIDE_QUEUE = 4   /* decoder only, 0 or 1; default 1: the distance decoder uses its
                                 sixteen-entry queue form where the processor has AVX2; 0: the
                                 plain form everywhere. Both decode the same streams; this lets
                                 a test run each (since 1.1). */
} quen_param;

/* ---- Contexts ---- */
typedef struct quen_encoder quen_encoder;
typedef struct quen_decoder quen_decoder;

/* Creates a context with the default parameters. Its working memory is allocated when its first
 * stream starts, for the block size then set, and kept for every later stream of that size.
 * @return : the context, or null when the allocator returned null. */
QUEN_API quen_encoder* quen_encoder_create(const quen_allocator* allocator);
QUEN_API quen_decoder* quen_decoder_create(const quen_allocator* allocator);
/* Releases a context and all its memory. Null is allowed. */
QUEN_API void quen_encoder_free(quen_encoder* encoder);
QUEN_API void quen_decoder_free(quen_decoder* decoder);

/* Sets a parameter (a quen_param, passed as an int) for the streams that start after the call.
 * @return : QUEN_OK, QUEN_ERROR_PARAMETER (null context, unknown parameter, value out of
 *           range) or QUEN_ERROR_STAGE (a stream is in progress: reset first). */
QUEN_API int quen_encoder_set_param(quen_encoder* encoder, int param, uint64_t value);
QUEN_API int quen_decoder_set_param(quen_decoder* decoder, int param, uint64_t value);
/* @return : QUEN_OK with *value set, or QUEN_ERROR_PARAMETER. */
QUEN_API int quen_encoder_get_param(const quen_encoder* encoder, int param, uint64_t* value);
QUEN_API int quen_decoder_get_param(const quen_decoder* decoder, int param, uint64_t* value);

/* Drops the stream in progress, its pending output and (decoder) its buffered input, and clears
 * an error, so that the context starts a new stream. Parameters and memory are kept.
 * @return : QUEN_OK, or QUEN_ERROR_PARAMETER for a null context. */
QUEN_API int quen_encoder_reset(quen_encoder* encoder);
QUEN_API int quen_decoder_reset(quen_decoder* decoder);

/* @return : the bytes a context holds for blocks of block_size bytes (the decoder's figure
 *           without its buffered input, which QUEN_PARAM_MEMORY_LIMIT also counts), or 0 for a
 *           block size out of range. */
QUEN_API size_t quen_encoder_memory(uint32_t block_size);
QUEN_API size_t quen_decoder_memory(uint32_t block_size);
/* Since 1.1. The same with threads workers (QUEN_PARAM_THREADS): the context and the workers'
 * block states and buffers (for the encoder also the coded bytes quen_writer_pack holds for
 * later files); threads 0 gives quen_encoder_memory() and quen_decoder_memory().
 * Every worker after the first adds the same figure, and the first adds at least that (it
 * also counts what the workers share), so that t x (x(b, 1) - x(b, 0)) bounds what t workers
 * add.
 * @return : bytes, or 0 for a block size out of range or threads over QUEN_MAX_THREADS. */
QUEN_API size_t quen_encoder_memory_threads(uint32_t block_size, unsigned threads);
QUEN_API size_t quen_decoder_memory_threads(uint32_t block_size, unsigned threads);

/* Since 1.1. Makes the encoder's working memory (and workers, with QUEN_PARAM_THREADS) for the
 * block size now rather than when the first stream starts, so that a caller learns of a
 * shortage before it writes anything. Workers that cannot be started leave the encoder coding
 * on the caller's thread.
 * @return : QUEN_OK, QUEN_ERROR_MEMORY, QUEN_ERROR_MEMORY_LIMIT, QUEN_ERROR_STAGE (a stream is
 *           in progress) or QUEN_ERROR_PARAMETER. */
QUEN_API int quen_encoder_prepare(quen_encoder* encoder);

/* ---- What the machine gives this process (since 1.2) ---- */

/* These two read system files by name (on Linux: the affinity mask, /proc/meminfo,
 * /proc/self/cgroup and the process's cgroup v2 cpu.max and memory.max files and those above it),
 * the only functions of the library that do. They keep nothing between calls; call them again to
 * see a change.
 * @return : the processors this process may run on: those of its affinity mask, or fewer when a
 *           cgroup cpu.max quota allows fewer (rounded up); at most QUEN_MAX_THREADS; 0 when
 *           unknown. */
QUEN_API uint32_t quen_threads_default(void);
/* @return : bytes of memory this process may still take: the system's MemAvailable, or the
 *           process's cgroup memory.max (the least of its levels) when that is smaller; 0 when
 *           unknown. */
QUEN_API uint64_t quen_memory_available(void);

/* ---- Progress (since 1.1) ---- */

/* What happened to a block: packing reports QUEN_PHASE_SORTING before a block's sort and
 * QUEN_PHASE_SORTED after it; unpacking QUEN_PHASE_DECODED once a block is decoded and checked
 * (with workers: once its walk is done and every block before it was handed on; pulled with
 * QUEN_PULL_OVERLAP: just before the block's write, on the thread that writes it). */
typedef enum quen_phase {
  QUEN_PHASE_SORTING = 0,
  QUEN_PHASE_SORTED = 1,
  QUEN_PHASE_DECODED = 2
} quen_phase;

/* block counts from 0 in each stream; phase is a quen_phase. Calls come in block order, on the
 * thread that called into the context (workers or not; entries pulled with QUEN_PULL_OVERLAP
 * are marked on the thread that writes them). It must not call into the context. */
typedef void (*quen_progress_fn)(void* opaque, uint64_t block, int phase);

/* Sets (fn null: clears) the function every later stream of the context reports to.
 * @return : QUEN_OK, QUEN_ERROR_STAGE (a stream is in progress) or QUEN_ERROR_PARAMETER. */
QUEN_API int quen_encoder_set_progress(quen_encoder* encoder, quen_progress_fn fn, void* opaque);
QUEN_API int quen_decoder_set_progress(quen_decoder* decoder, quen_progress_fn fn, void* opaque);

/* Since 1.2. The same reports with the stream's bytes so far, counted from 0 in each stream:
 * bytes_read, what the stream has taken, and bytes_written, what it has given. Packing: read is
 * the file's bytes through the block reported (its whole length from its first mark on), written
 * the coded bytes of the blocks before it (a stream coded ahead of its turn on a worker may show
 * up to 64 KiB fewer until its last block). Unpacking: written is the decoded bytes through the
 * block reported, read the coded bytes the decoder has read (with workers it may have read some
 * blocks further). Calls come as quen_progress_fn's do, after it when both are set; it must not
 * call into the context. */
typedef void (*quen_progress_bytes_fn)(void* opaque, uint64_t block, int phase,
                                       uint64_t bytes_read, uint64_t bytes_written);
/* Sets (fn null: clears) the byte reports of every later stream; quen_*_set_progress's
 * function stays as it was.
 * @return : QUEN_OK, QUEN_ERROR_STAGE (a stream is in progress) or QUEN_ERROR_PARAMETER. */
QUEN_API int quen_encoder_set_progress_bytes(quen_encoder* encoder, quen_progress_bytes_fn fn,
                                             void* opaque);
QUEN_API int quen_decoder_set_progress_bytes(quen_decoder* decoder, quen_progress_bytes_fn fn,
                                             void* opaque);

/* ---- What went wrong (since 1.1) ---- */

/* What a damaged stream broke. */
typedef enum quen_damage {
  QUEN_DAMAGE_NONE = 0,            /* nothing finer is known (its message is "no error") */
  QUEN_DAMAGE_TRUNCATED = 1,       /* the input ends inside a coded stream */
  QUEN_DAMAGE_BLOCK_LENGTH = 2,    /* a block length above the block size */
  QUEN_DAMAGE_FIRST = 3,           /* a first position beyond the block */
  QUEN_DAMAGE_DUPLICATE_FIRST = 4, /* two byte values with the same first position */
  QUEN_DAMAGE_RUN = 5,             /* a run beyond the end of the block */
  QUEN_DAMAGE_SMALL_SYMBOL = 6,    /* a small symbol out of range */
  QUEN_DAMAGE_BIT_LENGTH = 7,      /* a bit length out of range */
  QUEN_DAMAGE_PRIMARY = 8,         /* a primary index beyond the block */
  QUEN_DAMAGE_ABSENT_RUN = 9,      /* a run of absent byte values past the last one */
  QUEN_DAMAGE_NO_START = 10,       /* no byte value at the start of the block */
  QUEN_DAMAGE_CHAIN = 11           /* a block whose rows do not form one chain */
} quen_damage;

/* @return : a short English phrase for damage (static storage), as the comments above say it;
 *           "unknown error" for a value that is no quen_damage. */
QUEN_API const char* quen_damage_message(int damage);

/* The detail of the last QUEN_ERROR_DAMAGED, QUEN_ERROR_TRUNCATED or QUEN_ERROR_INTERNAL that
 * a context (or a reader or writer on it) returned. */
typedef struct quen_error_detail {
  int damage;            /* decoders: a quen_damage; QUEN_DAMAGE_NONE when none was found */
  /* A broken internal invariant (a bug, never bad input): the condition's text and where it is
   * checked, all static storage; null (line 0) when none broke. */
  const char* condition;
  const char* function;
  const char* file;
  int line;
} quen_error_detail;

/* Fills *detail: the damage after any call that failed on it (quen_decode, the streaming
 * calls, the readers' calls; since 1.2 a failed quen_decode keeps it too). It stays until
 * quen_*_reset or the next one-shot call (damage) and for the context's life (invariant).
 * @return : QUEN_OK, or QUEN_ERROR_PARAMETER for a null argument. */
QUEN_API int quen_encoder_error_detail(const quen_encoder* encoder, quen_error_detail* detail);
QUEN_API int quen_decoder_error_detail(const quen_decoder* decoder, quen_error_detail* detail);

/* ---- One stored file's coded stream ---- */

/* @return : the most bytes that src_size bytes can take when coded in blocks of block_size
 *           (any content), or 0 for a block size out of range or a bound past 2^64 - 1. It is a
 *           guarantee worked out from what the adaptive models can cost (since 1.2 amortized
 *           over a block rather than at their least probabilities): about 3.2 times the input
 *           at the default block size and 3.7 at 64 KiB, more for small inputs (a constant
 *           per block); noise codes to about 1.02 times, typical text to a third or less. */
QUEN_API uint64_t quen_encode_bound(uint64_t src_size, uint32_t block_size);

/* Codes src[0..src_size-1] as one complete stream into dst[0..dst_capacity-1], in blocks of the
 * encoder's block size. Drops a stream in progress first. src and dst must not overlap.
 * @return : QUEN_OK with *dst_size the coded length; QUEN_ERROR_DST_TOO_SMALL (dst then holds
 *           nothing of use); QUEN_ERROR_PARAMETER, QUEN_ERROR_MEMORY, QUEN_ERROR_MEMORY_LIMIT or
 *           QUEN_ERROR_INTERNAL. A capacity of quen_encode_bound() always suffices. */
QUEN_API int quen_encode(quen_encoder* encoder, void* dst, size_t dst_capacity, size_t* dst_size,
                         const void* src, size_t src_size);

/* Decodes one stream from src[0..src_size-1] (hostile input allowed) into
 * dst[0..dst_capacity-1], for the decoder's block size. Drops a stream in progress and buffered
 * input first. src and dst must not overlap.
 * @return : QUEN_OK with *dst_size the decoded length and *src_used the stream's coded length
 *           (the bytes after it are not read); QUEN_ERROR_DST_TOO_SMALL, QUEN_ERROR_DAMAGED,
 *           QUEN_ERROR_TRUNCATED, QUEN_ERROR_PARAMETER, QUEN_ERROR_MEMORY,
 *           QUEN_ERROR_MEMORY_LIMIT or QUEN_ERROR_INTERNAL. src_used may be null. */
QUEN_API int quen_decode(quen_decoder* decoder, void* dst, size_t dst_capacity, size_t* dst_size,
                         const void* src, size_t src_size, size_t* src_used);

/* Streaming encoding: takes bytes from in, writes coded bytes to out, any sizes (down to one byte
 * of output a call). A block is coded once it is full, so output comes in bursts. There is no
 * flush in mid-stream (a short block would change the stream): the stream ends, with its last
 * short block, only when end is QUEN_END; keep calling with QUEN_END (and the same or more
 * output room) until QUEN_STREAM_END. The next call then starts a new stream.
 * With workers (QUEN_PARAM_THREADS > 0): QUEN_OK means all of in is taken, and the coded bytes
 * of blocks still on the workers come out in later calls; a call blocks while as many blocks as
 * the workers can hold are in flight; a call with QUEN_END blocks until the stream ends or out
 * is full; progress comes on the caller's thread. The stream is the same byte for byte whatever
 * the thread count and the cuts of in and out. Without workers nothing changes.
 * @return : QUEN_OK (end QUEN_CONTINUE: all of in is taken, no output pending);
 *           QUEN_NEED_OUTPUT (out is full, call again with room); QUEN_STREAM_END; or an error:
 *           QUEN_ERROR_PARAMETER, QUEN_ERROR_MEMORY, QUEN_ERROR_MEMORY_LIMIT,
 *           QUEN_ERROR_INTERNAL (then the stream is lost; reset). */
QUEN_API int quen_encode_stream(quen_encoder* encoder, quen_out_buffer* out, quen_in_buffer* in,
                                int end);

/* Streaming decoding of one stream (hostile input allowed). The decoder buffers input until it
 * holds a whole coded block or end is QUEN_END (the input ends with in), then decodes the block
 * and hands its bytes out as out has room. It tries the first block once it holds half a
 * block size's worth of input (or QUEN_END), and later ones once it holds about as many input
 * bytes as the stream's largest block took. After QUEN_STREAM_END the bytes that follow the
 * stream are those quen_decoder_unused() shows, then in's unread bytes; a further call decodes
 * the next stream from them. With workers (QUEN_PARAM_THREADS > 0) the blocks decoded are
 * walked on the workers while the call goes on decoding; their bytes come out in block order as
 * out has room, in this call or later ones (QUEN_NEED_INPUT may come while blocks are still on
 * the workers); a call blocks while every worker's block is in flight, and progress comes on the
 * caller's thread. Output, results and marks are those of 0 workers, whatever the cuts.
 * @return : QUEN_OK (all pending output handed over, call again); QUEN_NEED_INPUT (every byte of
 *           in is taken: give more, or QUEN_END); QUEN_NEED_OUTPUT; QUEN_STREAM_END; or an error:
 *           QUEN_ERROR_DAMAGED, QUEN_ERROR_TRUNCATED (QUEN_END given, the stream unfinished),
 *           QUEN_ERROR_PARAMETER, QUEN_ERROR_MEMORY, QUEN_ERROR_MEMORY_LIMIT,
 *           QUEN_ERROR_INTERNAL. An error stays until quen_decoder_reset. */
QUEN_API int quen_decode_stream(quen_decoder* decoder, quen_out_buffer* out, quen_in_buffer* in,
                                int end);

/* The input bytes the decoder holds but has not decoded (after QUEN_STREAM_END: those that
 * follow the stream). *bytes stays valid until the next call on the decoder.
 * @return : QUEN_OK, or QUEN_ERROR_PARAMETER for a null argument. */
QUEN_API int quen_decoder_unused(const quen_decoder* decoder, const void** bytes, size_t* size);

/* ---- Archives ---- */

/* Writes an archive: the header (with the encoder's block size and the entry count), then
 * exactly entry_count entries, each added with quen_writer_add_file (its data then through
 * quen_writer_write up to QUEN_STREAM_END) or quen_writer_add_missing, then quen_writer_finish.
 * The output never needs to be seekable. The writer uses the encoder until it is freed. */
typedef struct quen_writer quen_writer;

/* @return : a writer (memory from the encoder's allocator), or null for a null encoder, a count
 *           over QUEN_MAX_ENTRIES or no memory. */
QUEN_API quen_writer* quen_writer_create(quen_encoder* encoder, unsigned entry_count);
QUEN_API void quen_writer_free(quen_writer* writer); /* null allowed */

/* Starts the next entry, a stored file under name (zero-terminated, stored as it is).
 * @return : QUEN_OK; QUEN_ERROR_NAME_TOO_LONG (nothing written: add it with
 *           quen_writer_add_missing, or another name); QUEN_ERROR_STAGE (an entry's data is in
 *           progress, or all entries are given); QUEN_ERROR_PARAMETER. */
QUEN_API int quen_writer_add_file(quen_writer* writer, const char* name);
/* Adds an entry for a file that is not stored (one byte, 0xFF).
 * @return : QUEN_OK, QUEN_ERROR_STAGE or QUEN_ERROR_PARAMETER. */
QUEN_API int quen_writer_add_missing(quen_writer* writer);
/* The data of the entry started last, as quen_encode_stream takes it (QUEN_END ends the file).
 * @return : as quen_encode_stream, or QUEN_ERROR_STAGE when no stored entry is open. */
QUEN_API int quen_writer_write(quen_writer* writer, quen_out_buffer* out, quen_in_buffer* in,
                               int end);
/* Hands over what is left of the archive's bytes.
 * @return : QUEN_STREAM_END (the archive is complete), QUEN_NEED_OUTPUT, QUEN_ERROR_STAGE (an
 *           entry's data is open, or fewer entries than counted were added) or
 *           QUEN_ERROR_PARAMETER. */
QUEN_API int quen_writer_finish(quen_writer* writer, quen_out_buffer* out);

/* Since 1.1. @return : 1 when src[0..size-1] starts with the archive signature (so size is at
 *           least its 5 bytes), 0 otherwise (src may be null when size is 0). */
QUEN_API int quen_is_archive(const void* src, size_t size);

/* Reads an archive (hostile input allowed) entry by entry. */
typedef struct quen_reader quen_reader;

typedef struct quen_entry {
  unsigned index;          /* 1 for the first entry; 0 with QUEN_ERROR_INCOMPLETE: no count */
  unsigned count;          /* the header's entry count */
  unsigned char marker;    /* 0xFF: not stored; any other value: a stored file (0x00 written) */
  int name_too_long;       /* the stored name is longer than QUEN_MAX_NAME_LENGTH bytes */
  size_t name_length;      /* bytes in name, at most QUEN_MAX_NAME_LENGTH */
  char name[QUEN_MAX_NAME_LENGTH + 1]; /* zero-terminated: the name or its first 198 bytes */
} quen_entry;

/* @return : a reader using decoder (the header sets its block size; its memory limit refuses a
 *           header before anything is allocated), or null for a null decoder or no memory. */
QUEN_API quen_reader* quen_reader_create(quen_decoder* decoder);
QUEN_API void quen_reader_free(quen_reader* reader); /* null allowed */

/* Reads up to the next entry (first the header). A stored entry's data that was not read is
 * decoded and dropped first. entry is filled on QUEN_OK and QUEN_ERROR_NAME_UNENDED (the name
 * read so far), and its index and count on QUEN_ERROR_INCOMPLETE.
 * @return : QUEN_OK (an entry: read a stored one's data with quen_reader_read);
 *           QUEN_STREAM_END (every counted entry is read and the input ended there);
 *           QUEN_NEED_INPUT; or an error: QUEN_ERROR_SIGNATURE, QUEN_ERROR_BLOCK_SIZE,
 *           QUEN_ERROR_MEMORY_LIMIT, QUEN_ERROR_MEMORY, QUEN_ERROR_INCOMPLETE (the input ends
 *           before entry index of count, index 0: before the count), QUEN_ERROR_NAME_UNENDED,
 *           QUEN_ERROR_TRAILING_BYTES (the bytes after the last entry are
 *           quen_reader_unused(), then in's unread bytes), the errors of quen_decode_stream,
 *           QUEN_ERROR_PARAMETER. */
QUEN_API int quen_reader_next_entry(quen_reader* reader, quen_in_buffer* in, int end,
                                    quen_entry* entry);
/* The data of the stored entry last returned, as quen_decode_stream gives it.
 * @return : as quen_decode_stream (QUEN_STREAM_END at the entry's end), or QUEN_ERROR_STAGE when
 *           no stored entry is open. */
QUEN_API int quen_reader_read(quen_reader* reader, quen_out_buffer* out, quen_in_buffer* in,
                              int end);
/* The input bytes the reader holds but has not read. Valid until the next call on the reader.
 * @return : QUEN_OK, or QUEN_ERROR_PARAMETER. */
QUEN_API int quen_reader_unused(const quen_reader* reader, const void** bytes, size_t* size);

/* ---- Archives through the caller's functions (since 1.1) ---- */

/* Reads up to capacity bytes into dst. @return : the bytes read; 0 at the end of the input
 * (or a read error, which the caller keeps track of). Fewer than capacity is fine: a pipe's
 * bytes are taken as they come. */
typedef size_t (*quen_read_fn)(void* opaque, void* dst, size_t capacity);
/* Takes size bytes (size >= 1). @return : 0 to go on; anything else stops the call, which then
 * returns QUEN_ERROR_STOPPED. */
typedef int (*quen_write_fn)(void* opaque, const void* src, size_t size);

/* The files of quen_writer_pack, pulled one after the other. All four are called on the
 * caller's thread. With workers, blocks of later files are read (and sorted) while earlier ones
 * are still coded; their begin and end still come in order, after the bytes of the file before. */
typedef struct quen_source {
  /* Makes the next file current: 1, or 0 when none is left. Set *at_its_turn (0 on entry) to 1
   * when the file may not be read ahead (a pipe): its begin then comes before its first read. */
  int (*next)(void* opaque, int* at_its_turn);
  /* The next bytes of the current file into dst (up to capacity); 0 at its end. Fewer than
   * capacity is fine: the library reads on until a block is full, read returns 0 or *last is
   * set, so the archive does not depend on how the reads are cut. Set *last to 1 when nothing
   * is to be read after these bytes (a read error). */
  size_t (*read)(void* opaque, void* dst, size_t capacity, int* last);
  /* The file's turn (file counts from 0, in next's order), before any of its bytes: the name to
   * store it under (at most QUEN_MAX_NAME_LENGTH bytes, read during the call), or null for a
   * file that is not stored (then it must have read no bytes). */
  const char* (*begin)(void* opaque, unsigned file);
  /* After the file's last byte was handed to write (or its turn, when not stored): 1 to go on,
   * 0 to stop. */
  int (*end)(void* opaque, unsigned file);
  void* opaque;
} quen_source;

/* Writes the rest of the archive through write: the bytes quen_writer_finish would still hand
 * over (the header, first of all), then an entry and stream for each file of source up to the
 * writer's entry count, with the encoder's workers (QUEN_PARAM_THREADS) and progress. The
 * blocks are read straight into the encoder's buffers. The writer is then complete.
 * @return : QUEN_STREAM_END (every entry written); QUEN_ERROR_STOPPED (write or end said stop:
 *           no later file was begun); QUEN_ERROR_NAME_TOO_LONG (a name from begin: nothing was
 *           written from its entry on); QUEN_ERROR_STAGE (an entry's data is open, or next had
 *           no file left before the count); QUEN_ERROR_MEMORY, QUEN_ERROR_MEMORY_LIMIT,
 *           QUEN_ERROR_INTERNAL or QUEN_ERROR_PARAMETER. After an error the archive is
 *           incomplete. */
QUEN_API int quen_writer_pack(quen_writer* writer, const quen_source* source, quen_write_fn write,
                              void* opaque);

/* Makes the reader pull its input through read (called on the caller's thread) into a buffer
 * of its own (256 KiB from the decoder's allocator, counted in QUEN_PARAM_MEMORY_LIMIT), before
 * anything was read. Then only the
 * quen_reader_pull_* calls, quen_reader_position and quen_reader_unused (the buffer's unread
 * bytes) apply (quen_reader_next_entry and quen_reader_read give QUEN_ERROR_STAGE); each
 * coded stream is decoded once, straight from that buffer.
 * @return : QUEN_OK, QUEN_ERROR_STAGE (input was already given, or a source set),
 *           QUEN_ERROR_MEMORY or QUEN_ERROR_PARAMETER. */
QUEN_API int quen_reader_set_source(quen_reader* reader, quen_read_fn read, void* opaque);
/* Reads the header alone, and sizes the decoder for its block size (which
 * quen_decoder_get_param then gives), so that a caller can set the decoder's parameters
 * (threads, progress) for that size before the first entry. quen_reader_pull_entry reads it
 * when this was not called.
 * @return : QUEN_OK, QUEN_ERROR_SIGNATURE, QUEN_ERROR_BLOCK_SIZE, QUEN_ERROR_MEMORY_LIMIT,
 *           QUEN_ERROR_MEMORY, QUEN_ERROR_STAGE (no source) or QUEN_ERROR_PARAMETER. */
QUEN_API int quen_reader_pull_header(quen_reader* reader, uint32_t* block_size);
/* As quen_reader_next_entry, the input pulled: never QUEN_NEED_INPUT. A stored entry whose
 * data was not pulled is decoded (with every check but the inverse walk) and dropped first. */
QUEN_API int quen_reader_pull_entry(quen_reader* reader, quen_entry* entry);

/* flags of quen_reader_pull_data. */
#define QUEN_PULL_CHECK_ONLY 1u /* every check but the inverse walk; write is not called */
#define QUEN_PULL_OVERLAP 2u    /* since 1.2: the entry's walks and writes overlap the next
                                   entry's decoding; its result comes from
                                   quen_reader_pull_finish */

/* Decodes the whole stream of the stored entry last returned, handing each block's bytes to
 * write in order, on the caller's thread (since 1.2 also with the decoder's workers, which walk
 * the blocks; before, write came on a worker; QUEN_PULL_OVERLAP below differs). The first
 * event in stream order gives the result: a write that stops before a damaged block gives
 * QUEN_ERROR_STOPPED whatever the workers.
 * flags: 0, QUEN_PULL_CHECK_ONLY (no worker then) or QUEN_PULL_OVERLAP (below).
 * @return : QUEN_STREAM_END (the stream ended whole: the next entry follows); or an error,
 *           which stays: QUEN_ERROR_DAMAGED, QUEN_ERROR_TRUNCATED (the blocks in front of the
 *           damaged one were written; quen_decoder_error_detail says what broke),
 *           QUEN_ERROR_STOPPED, QUEN_ERROR_INTERNAL, QUEN_ERROR_STAGE (no stored entry open, or
 *           no source), QUEN_ERROR_PARAMETER. */
QUEN_API int quen_reader_pull_data(quen_reader* reader, quen_write_fn write, void* opaque,
                                   unsigned flags);
/* Since 1.2: entries overlapped. With flags QUEN_PULL_OVERLAP, quen_reader_pull_data returns
 * QUEN_OK once the entry's last block is decoded (or its decoding broke), while its walks and
 * writes go on on the decoder's workers; the caller may then read the next entry and pull its
 * data too, which the workers walk and write behind this one's. Each such entry's result is
 * taken with quen_reader_pull_finish, in entry order; at most one may wait to be finished when
 * quen_reader_pull_data is called with the flag (else QUEN_ERROR_STAGE).
 * - write is called on a worker or on the caller's thread, one call at a time, the blocks of
 *   every entry in archive order; quen_reader_pull_finish returns after the entry's last write.
 * - QUEN_PHASE_DECODED marks (quen_decoder_set_progress) come with the writes, on the thread
 *   that writes, just before each block's write (or the failure of its walk), so that they are
 *   one thread's marks; the byte reports (quen_decoder_set_progress_bytes) are not made.
 * - The first failure in archive order wins: a walk that finds damage or a write that stops
 *   ends writing (no later block, of this entry or a later one, is written); later entries
 *   then finish with that entry's result, and quen_decoder_error_detail tells its damage once
 *   its result is taken. The reader cannot go on after a failure: quen_reader_pull_entry and
 *   quen_reader_pull_data give an error, which may be a later entry's until the failed one is
 *   finished.
 * - The other reader calls wait for the writes in flight (not for their results): without the
 *   flag, or with QUEN_PULL_CHECK_ONLY, quen_reader_pull_data writes an entry's blocks only
 *   after them. quen_reader_free and quen_decoder_reset drop the blocks in flight: no write
 *   comes after they return, and no worker is busy.
 * - No more memory is held than without the flag: the workers' block buffers serve both entries.
 * - Without workers (or under a memory limit that leaves none) the entry is decoded and written
 *   during quen_reader_pull_data, as without the flag; its result still comes from
 *   quen_reader_pull_finish.
 * @return : the result quen_reader_pull_data would have given the oldest entry pulled with the
 *           flag and not yet finished (QUEN_STREAM_END, QUEN_ERROR_DAMAGED, QUEN_ERROR_TRUNCATED,
 *           QUEN_ERROR_STOPPED, QUEN_ERROR_INTERNAL, ...), or QUEN_ERROR_STAGE when there is none,
 *           QUEN_ERROR_PARAMETER. */
QUEN_API int quen_reader_pull_finish(quen_reader* reader);
/* Since 1.2. Called once for each entry pulled with QUEN_PULL_OVERLAP, as soon as its last
 * write is done (its blocks dropped, or its decoding ended): opaque is the entry's write
 * opaque, result what quen_reader_pull_finish will give for it (an entry behind a failed one
 * gets that failure). It comes on a worker or on the caller's thread, in entry order, one call
 * at a time with the writes and before any write of the next entry, so that a program can keep
 * an entry's file at once rather than at its next call. It must not call into the reader or
 * its decoder. */
typedef void (*quen_done_fn)(void* opaque, int result);
/* Sets (done null: clears) the function of later overlapped entries.
 * @return : QUEN_OK, QUEN_ERROR_STAGE (an overlapped entry waits to be finished) or
 *           QUEN_ERROR_PARAMETER. */
QUEN_API int quen_reader_set_pull_done(quen_reader* reader, quen_done_fn done);
/* Archive offsets of a reader with a source: *entry_start, the marker of the entry last
 * returned (so an entry takes *next - *entry_start bytes once its data is pulled); *next, the
 * first byte the reader has not taken (never past the bytes read; after a stream that ended in
 * an error or a stop, with workers, it may lie some blocks further on than without, as decoding
 * runs ahead of the walks). Either pointer may be null.
 * @return : QUEN_OK, QUEN_ERROR_STAGE (no source) or QUEN_ERROR_PARAMETER. */
QUEN_API int quen_reader_position(const quen_reader* reader, uint64_t* entry_start,
                                  uint64_t* next);

#ifdef __cplusplus
}
#endif

#endif /* QUEN_H */
