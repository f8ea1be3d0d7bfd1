// SPDX-License-Identifier: MIT
// The command-line driver: packing and unpacking whole archives.
#pragma once
#include <cstdio>

#include "run.h"

// The whole program: banner, arguments, packing or unpacking, total time. Returns the process's
// exit code (FatalError ends the process itself).
int QuenMain(int argc, char** argv);

// Unpacks every entry of the archive open in `archive` into "_"-prefixed files under the current
// directory on a run of its own with settings, printing the per-file lines. Never waits for
// input and never ends the process: it returns the exit code the run ends with (kStatusOk all
// unpacked, kStatusPartial, kStatusFatal for a bad signature or header or no memory,
// kStatusDamaged) and releases the working memory before it returns.
int UnpackArchive(FILE* archive, const RunSettings& settings = RunSettings());
