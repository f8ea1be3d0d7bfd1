// SPDX-License-Identifier: MIT
// libFuzzer target: unpacks an in-memory archive with the real unpacker. An input is one byte
// that picks the distance decoder's queue form (bit 0 set: the sixteen-entry AVX2 form, where the
// processor has it; clear: the eight-entry form), then the archive. Output files go to a private
// temporary directory under TMPDIR, current only while an input runs, emptied after it and
// removed when the fuzzer ends.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/driver.h"
#include "coder/distance.h"

namespace {

std::string workDir;
std::string homeDir;
bool hasWideQueue = false;  // the processor runs the AVX2 form

void EmptyWorkDir() {
  DIR* d = opendir(".");
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) unlink(e->d_name);
  }
  closedir(d);
}

void RemoveWorkDir() { rmdir(workDir.c_str()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                        "/quen-fuzz-XXXXXX";
  char home[4096];
  if (mkdtemp(&pattern[0]) == nullptr || getcwd(home, sizeof home) == nullptr) std::abort();
  workDir = pattern;
  homeDir = home;
  std::atexit(RemoveWorkDir);
  hasWideQueue = DcWideQueueAvailable();
  // The unpacker reports on standard output; keep the fuzzer's console readable.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  RunSettings settings;
  settings.wideQueue = hasWideQueue && (data[0] & 1) != 0;
  ++data;
  --size;
  // Headers with huge block sizes only test the allocator; keep each run's memory small, but
  // let blocks pass 8 MiB, so that the chained walk runs on blocks of more than 2^23 rows too.
  if (size >= 9) {
    uint32_t bs = data[5] | data[6] << 8 | data[7] << 16 | static_cast<uint32_t>(data[8]) << 24;
    if (bs > (9u << 20)) return 0;
  }
  FILE* archive = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (archive == nullptr) return 0;
  // The unpacker writes into the current directory: make it the private one for this run only.
  if (chdir(workDir.c_str()) != 0) std::abort();
  UnpackArchive(archive, settings);
  std::fclose(archive);
  EmptyWorkDir();
  if (chdir(homeDir.c_str()) != 0) std::abort();
  return 0;
}
