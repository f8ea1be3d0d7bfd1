// SPDX-License-Identifier: MIT
// The public API's fuzz targets as plain functions, shared by the libFuzzer programs and the
// replay test: each takes one input and returns false when a property the API promises broke
// (a crash or a sanitizer report ends the process on its own). Relies on quen.h only.
#pragma once
#include <cstddef>
#include <cstdint>

// Input: one byte choosing the chunk sizes, then an archive. Reads every entry and its data.
bool FuzzArchiveReader(const uint8_t* data, size_t size);
// Input: three bytes choosing the block size and the chunk sizes, then a coded stream.
bool FuzzStreamDecoder(const uint8_t* data, size_t size);
// Input: three bytes choosing the block size and the chunk sizes, then the data to code; the
// streamed encoding equals the one-shot one, fits the bound, and decodes back to the data.
bool FuzzRoundTrip(const uint8_t* data, size_t size);
