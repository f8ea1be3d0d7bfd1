// SPDX-License-Identifier: MIT
// The table that lists an archive's entries (quen l, quenz -l): a line with the block size, a
// heading, a tab-separated row per entry and one for the totals. Each function gives one line
// without its line break, so that each program puts the break where its console wants it. Relies
// on the name escaping.
#pragma once
#include <cstdint>
#include <string>

// "block size: N" with the header's block size in bytes.
std::string ListBlockSizeLine(uint32_t blockSize);
// The heading of the columns: size, stored, bits/byte, name.
std::string ListHeading();
// A row: decoded bytes, the bytes the entry takes in the archive (marker, name and stream) and
// the bits per byte ("-" for an empty file), then name as it stands (already shown).
std::string ListRow(uint64_t size, uint64_t stored, const std::string& name);
// The row of an entry that is not stored (its marker byte alone).
std::string ListNotStoredRow();
// The row of a stored entry whose stream is damaged.
std::string ListDamagedRow(const std::string& name);
// A stored name as the table shows it: escaped, and marked with "..." when only its first
// bytes were kept.
std::string ListEntryName(const char* name, bool tooLong);
