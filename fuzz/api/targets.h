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
// Input: three bytes choosing the block size, a worker count (0-8) and a seed for the cuts,
// then the data: quen_encode_stream and quen_decode_stream at that worker count, with random
// cuts of input and output, give the bytes of 0 workers and of the one-shot calls.
bool FuzzThreadedStreaming(const uint8_t* data, size_t size);
// Input: one byte choosing the read size and when the write stops, then an archive:
// quen_reader_pull_data at 0, 1 and 3 workers gives the same statuses and bytes (and positions,
// but after a stopped or damaged stream), and the position never passes the input.
bool FuzzPullThreads(const uint8_t* data, size_t size);
