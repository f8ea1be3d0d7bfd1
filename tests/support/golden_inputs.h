// SPDX-License-Identifier: MIT
// The inputs of the golden archives quen made from generated data (tests/golden/gen-*.qn), with
// the command lines that packed them; see golden_inputs.cpp.
#pragma once
#include <string>
#include <utility>
#include <vector>

struct GoldenArchive {
  std::string name;                                          // under tests/golden
  std::vector<std::string> args;                             // quen's arguments that made it
  std::vector<std::pair<std::string, std::string>> files;    // stored name, contents
  int status;                                                // quen's exit status when packing
};

std::vector<GoldenArchive> GeneratedGoldenArchives();
