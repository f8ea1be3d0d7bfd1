// SPDX-License-Identifier: MIT
// libFuzzer program for the target FuzzPullThreads of targets.h; a broken promise aborts.
#include <cstdlib>

#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!FuzzPullThreads(data, size)) std::abort();
  return 0;
}
