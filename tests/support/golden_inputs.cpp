// SPDX-License-Identifier: MIT
// Inputs of the golden archives: small files over many 1 KiB blocks with a missing name among
// them, and larger ones in one default block each that reach the deep sorts (copies of long
// strings, copies just around the deep-sort depth, repeats at short distances, zero runs in
// front of recurring bytes, a string repeated until the fallback sort takes the block).
#include "support/golden_inputs.h"

#include "support/generate.h"

namespace {

std::string ZerosThenRecurring() {
  return std::string(9000, '\0') + "quen" + std::string(20000, '\0') + "quen" +
         std::string(3000, '\0');
}

std::string Repeated(const std::string& unit, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += unit;
  return s;
}

}  // namespace

std::vector<GoldenArchive> GeneratedGoldenArchives() {
  std::string exact;
  for (int i = 0; i < 2048; ++i) exact.push_back(static_cast<char>(i * 7 % 13));
  std::vector<GoldenArchive> archives = {{"gen-small.qn", {"e", "-b1k", "gen-small.qn"}, {}, 1},
                                         {"gen-deep.qn", {"e", "gen-deep.qn"}, {}, 0}};
  // Every file name in the order of the command line; "missing" is named but never written.
  struct Input {
    int archive;
    const char* name;
    std::string bytes;
  };
  const Input inputs[] = {
      {0, "text", gen::Text(5000, 1)},
      {0, "records", gen::Records(3000, 2)},
      {0, "missing", ""},
      {0, "binary", gen::BinaryTable(4000, 3)},
      {0, "runs", gen::Runs(2500, 4, 40)},
      {0, "empty", ""},
      {0, "exact", exact},
      {1, "text", gen::Text(60000, 11)},
      {1, "records", gen::Records(30000, 12)},
      {1, "binary", gen::BinaryTable(30000, 13)},
      {1, "copies", gen::CopiesInNoise(30, 600, 14)},
      {1, "near", gen::CopiesInNoise(12, 155, 15)},
      {1, "distances", gen::CopiesAtDistance(16000, 17, 400, 997, 16)},
      {1, "zeros", ZerosThenRecurring()},
      {1, "repeat", Repeated(gen::Noise(800, 17), 40)},
  };
  for (const Input& in : inputs) {
    GoldenArchive& a = archives[in.archive];
    a.args.push_back(in.name);
    if (std::string(in.name) != "missing") a.files.push_back({in.name, in.bytes});
  }
  return archives;
}
