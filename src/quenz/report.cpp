// SPDX-License-Identifier: MIT
// Messages on standard error and the run's exit status. Relies on the progress line, which a
// message must not land in the middle of.
#include "report.h"

#include <cstdio>

#include "progress.h"

namespace {

int status = 0;
bool quietRun = false;

}  // namespace

void PrintMessage(const std::string& text) {
  EraseProgressLine();
  std::fprintf(stderr, "quenz: %s\n", text.c_str());
}

void Fail(const std::string& what, const std::string& text) {
  PrintMessage(what + ": " + text);
  status = 1;
}

void Warn(const std::string& what, const std::string& text) {
  if (!quietRun) PrintMessage(what + ": " + text);
  if (status == 0) status = 2;
}

void SetQuiet(bool quiet) { quietRun = quiet; }

int RunStatus() { return status; }
