// The archive container: the header, the entries (marker byte, name, coded stream) and the
// unpacking of a whole archive. Relies on the decoder context of lib/context.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int32_t kMaxNameLength = 198;  // "_", the name and a zero byte fill 200 bytes
constexpr int32_t kMaxFiles = 255;       // the file count is one byte
constexpr uint8_t kMarkerStored = 0x00;
constexpr uint8_t kMarkerMissing = 0xFF;

// bytes: the first n bytes of a file (n may be below 5). True when they are the signature.
bool IsSignature(const uint8_t* bytes, size_t n);

// Writes the 10-byte header: signature, size as 4 little-endian bytes, count.
void WriteHeader(FILE* archive, int32_t size, uint8_t count);
// Writes marker 0x00, the name's bytes and a zero byte; name holds at most kMaxNameLength bytes.
void WriteStoredEntry(FILE* archive, const char* name);
// Writes the single byte of an entry whose file was not stored.
void WriteMissingEntry(FILE* archive);

// Test hook: whether later unpacking may use the decoder's sixteen-entry queue (it does only
// where the processor has AVX2; on by default). Either form decodes the same archives.
void SetWideQueue(bool wide);

// The thread count of later unpacking (1 by default): with more than one, and memory for a second
// set of block buffers, each block's inverse walk runs on a worker beside the next block's
// decoding. Output, messages and statuses are the same.
void SetUnpackThreads(int32_t threads);

// True when name (zero-terminated) has a ".." component between slashes, so that "_" + name
// could lead out of the current directory.
bool HasParentComponent(const char* name);


// Unpacks the archive open in archive (hostile input) into "_"-prefixed files of the current
// directory, each through a temporary file and a rename (output_file.h), never through a symbolic
// link and never over the archive itself; bytes after the last entry make the run partial. The
// archive is read through a buffer of its own. Creates and destroys the decoder context for the
// header's block size. Returns 0 (all unpacked), 1 (partial), -3
// (damaged, after a message) or -2 with *fatal set to the message for a bad signature, a bad
// header block size or no memory; then nothing was written.
int UnpackEntries(FILE* archive, const char** fatal);
