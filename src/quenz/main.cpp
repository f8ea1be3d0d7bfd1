// SPDX-License-Identifier: MIT
// quenz, the filter program over libquen: packs files or standard input into quen archives of
// one entry and unpacks, tests or lists them, as gzip, xz and zstd users type it (tar -I quenz).
// Data alone on standard output, every message on standard error, status 0 / 1 / 2. Relies on
// the jobs, the options and the signal cleanup of program support.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jobs.h"
#include "names.h"
#include "options.h"
#include "progress.h"
#include "quen.h"
#include "report.h"
#include "signals.h"
#include "thread_budget.h"

namespace {

int32_t runThreads = 1;

int32_t UsableCores() {
  uint32_t cores = quen_threads_default();
  if (cores < 1) return 1;
  return cores < static_cast<uint32_t>(kMaxThreads) ? static_cast<int32_t>(cores) : kMaxThreads;
}

}  // namespace

void SetRunThreads(const Options& options) {
  if (options.threadsGiven) {
    runThreads = options.threads == 0 ? UsableCores() : static_cast<int32_t>(options.threads);
    return;
  }
  const char* text = std::getenv("QUEN_THREADS");
  runThreads = text != nullptr ? ParseThreadCount(text) : 0;
  if (runThreads != 0) return;
  runThreads = UsableCores();
  if (text != nullptr) {
    PrintMessage("QUEN_THREADS='" + ShownName(text) + "' is not a whole number from 1 to " +
                 std::to_string(kMaxThreads) + "; using " + std::to_string(runThreads) +
                 " threads");
  }
}

int32_t RunThreads() { return runThreads; }

int main(int argc, char** argv) {
  Options options;
  int early = ParseOptions(argc, argv, &options);
  if (early >= 0) return early;
  SetQuiet(options.quiet);
  SetProgressStyle(options.verbose, options.quiet);
  InstallCleanupHandlers();
  SetRunThreads(options);
  if (options.files.empty()) options.files.emplace_back("-");
  for (const std::string& file : options.files) {
    if (options.mode == Mode::kCompress) {
      PackJob(options, file);
    } else {
      ReadJob(options, file);
    }
  }
  EndPackJobs();
  EndReadJobs();
  if (std::fflush(stdout) != 0) Fail("(stdout)", std::strerror(errno));
  return RunStatus();
}
