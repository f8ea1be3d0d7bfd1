// SPDX-License-Identifier: MIT
// The progress line of a file on standard error: bytes read, bytes written, the ratio, the
// speed and, when the input's size is known, the percentage and the time left. The part done
// is the library's byte progress (a report per block, on the caller's thread): the input's
// bytes coded so far. The bytes shown are the file's own reads and writes where those are
// further on: the caller's thread reports between its reads, which run ahead of the coding, and
// a slow pipe holds it in a read. It is drawn on either, on the caller's
// thread, once a file has taken about a second, redrawn at most four times a second, and erased
// at the file's end (with -v it is ended by a summary line instead, from the file's own
// counts). Only on a terminal; with -v and standard error elsewhere, only the summary line.
#pragma once
#include <cstdint>
#include <string>

#include "quen.h"

// How the run shows progress: verbose (-v), quiet (-q: nothing at all).
void SetProgressStyle(bool verbose, bool quiet);
// Starts a file: shown (its name as messages show it), inputSize (0: unknown), packing (the
// ratio is packed over unpacked bytes either way).
void StartProgress(const std::string& shown, uint64_t inputSize, bool packing);
// Before each further coded stream of the file: the library counts each stream from 0, the
// line counts the whole file.
void NextProgressStream();
// The library's byte progress (quen_progress_bytes_fn; opaque unused).
void ReportProgressBytes(void* opaque, uint64_t block, int phase, uint64_t bytesRead,
                         uint64_t bytesWritten);
// The file's own byte counts: reads on the caller's thread (which may redraw the line), writes
// on any thread (a worker of the library writes unpacked blocks).
void CountRead(uint64_t bytes);
void CountWritten(uint64_t bytes);
// The file's end: erases the line, and with -v prints the summary line (when complete).
void FinishProgress(bool complete);
// Erases the line, if one is shown, so that a message starts a line of its own.
void EraseProgressLine();
