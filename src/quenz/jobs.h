// SPDX-License-Identifier: MIT
// quenz's jobs, one per input: packing it into an archive of one entry, and unpacking, testing
// or listing the archives it holds. Each reports its own errors and warnings (report.h); the
// library's contexts live as long as the run. Relies on quen.h and the ends of files.h.
#pragma once
#include <cstdint>
#include <string>

#include "options.h"

// The name quenz stores standard input under (quen d and x unpack it to "_data" and "data").
constexpr const char* kStandardInputName = "data";
constexpr const char* kSuffix = ".qn";

// The run's thread count before the memory bound: -T (0: every usable core), else QUEN_THREADS
// when it is valid, else every usable core (after a message when QUEN_THREADS is invalid).
void SetRunThreads(const Options& options);
int32_t RunThreads();

// Packs path ("-" for standard input) by the options.
void PackJob(const Options& options, const std::string& path);
// Unpacks (-d), tests (-t) or lists (-l) path ("-" for standard input).
void ReadJob(const Options& options, const std::string& path);
// Free the contexts of the run's jobs.
void EndPackJobs();
void EndReadJobs();
