// SPDX-License-Identifier: MIT
// The state of one run of the program, made once by the driver and passed down by reference to
// packing and to the entry loop: its clock and the settings read from the environment.
#pragma once
#include <cstdint>

#include "console.h"

// What the environment sets for a run.
struct RunSettings {
  int32_t threads = 1;       // QUEN_THREADS, or the processors available
  uint64_t memoryLimit = 0;  // QUEN_MEMORY_LIMIT in bytes, 0: none
  bool wideQueue = true;     // unpacking may use the decoder's sixteen-entry queue (a test hook:
                             // it does only where the processor has AVX2; either decodes the same)
};

struct Run {
  RunClock clock;  // started when the run is made
  RunSettings settings;
};
