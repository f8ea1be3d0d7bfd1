// SPDX-License-Identifier: MIT
// The rows of the list table. Relies on the name escaping.
#include "list_table.h"

#include <cstdio>

#include "names.h"

// Formats numbers and names into tab-separated lines; the row functions append a name unchanged,
// so a stored name has to pass through ListEntryName first to be escaped.
std::string ListBlockSizeLine(uint32_t blockSize) {
  return "block size: " + std::to_string(blockSize);
}

std::string ListHeading() { return "size\tstored\tbits/byte\tname"; }

std::string ListRow(uint64_t size, uint64_t stored, const std::string& name) {
  std::string row = std::to_string(size) + "\t" + std::to_string(stored) + "\t";
  // An empty file would mean dividing by zero. Otherwise 250 stored bytes for a size of 1000 give
  // 8 * 250 / 1000, shown as "2.000".
  if (size == 0) {
    row += "-";
  } else {
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.3f",
                  8.0 * static_cast<double>(stored) / static_cast<double>(size));
    row += ratio;
  }
  return row + "\t" + name;
}

std::string ListNotStoredRow() { return "-\t1\t-\t(not stored)"; }

std::string ListDamagedRow(const std::string& name) { return "damaged\t-\t-\t" + name; }

std::string ListEntryName(const char* name, bool tooLong) {
  return ShownName(name) + (tooLong ? "..." : "");
}
