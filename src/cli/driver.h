// SPDX-License-Identifier: MIT
// The command-line driver: packing and unpacking whole archives.
#pragma once
#include <cstdio>

// The whole program: banner, arguments, packing or unpacking, total time. Returns the process's
// exit code (FatalError ends the process itself).
int QuenMain(int argc, char** argv);

// Unpacks every entry of the archive open in `archive` into "_"-prefixed files under the current
// directory, printing the per-file lines. Never waits for input and never ends the process: it
// returns the exit code the run ends with (0 all unpacked, 1 partial, -2 bad signature or header
// or no memory, -3 damaged archive) and releases the working memory before it returns.
int UnpackArchive(FILE* archive);
