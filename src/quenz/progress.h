// SPDX-License-Identifier: MIT
// The progress line of a file on standard error: bytes read, bytes written, the ratio, the
// speed and, when the input's size is known, the percentage and the time left. It appears once
// a file has taken about a second, is redrawn at most four times a second, and is erased at
// the file's end (with -v it is ended by a summary line instead). Only on a terminal; with -v
// and standard error elsewhere, only the summary line. Counts may come from two threads (the
// reader's on the caller's, the writer's on a worker of the library).
#pragma once
#include <cstdint>
#include <string>

// How the run shows progress: verbose (-v), quiet (-q: nothing at all).
void SetProgressStyle(bool verbose, bool quiet);
// Starts counting a file: shown (its name as messages show it), inputSize (0: unknown), packing
// (the ratio is packed over unpacked bytes either way).
void StartProgress(const std::string& shown, uint64_t inputSize, bool packing);
// Bytes read from the input and written to the output; either may redraw the line.
void CountRead(uint64_t bytes);
void CountWritten(uint64_t bytes);
// The file's end: erases the line, and with -v prints the summary line (when complete).
void FinishProgress(bool complete);
// Erases the line, if one is shown, so that a message starts a line of its own.
void EraseProgressLine();
