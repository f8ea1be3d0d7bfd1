// libFuzzer target: unpacks an in-memory archive with the real unpacker. Output files go to a
// private temporary directory, current only while an input runs and emptied after it.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/driver.h"

namespace {

std::string workDir;
std::string homeDir;

void EmptyWorkDir() {
  DIR* d = opendir(".");
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) unlink(e->d_name);
  }
  closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/quen-fuzz-XXXXXX";
  char home[4096];
  if (mkdtemp(pattern) == nullptr || getcwd(home, sizeof home) == nullptr) std::abort();
  workDir = pattern;
  homeDir = home;
  // The unpacker reports on standard output; keep the fuzzer's console readable.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Headers with huge block sizes only test the allocator; keep each run's memory small.
  if (size >= 9) {
    uint32_t bs = data[5] | data[6] << 8 | data[7] << 16 | static_cast<uint32_t>(data[8]) << 24;
    if (bs > (1u << 20)) return 0;
  }
  FILE* archive = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (archive == nullptr) return 0;
  // The unpacker writes into the current directory: make it the private one for this run only.
  if (chdir(workDir.c_str()) != 0) std::abort();
  UnpackArchive(archive);
  std::fclose(archive);
  EmptyWorkDir();
  if (chdir(homeDir.c_str()) != 0) std::abort();
  return 0;
}
