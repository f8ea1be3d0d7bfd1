// SPDX-License-Identifier: MIT
// Names as the console shows them: stored names come from hostile archives and given names from
// anywhere, so bytes that a terminal would act on are shown escaped.
#pragma once
#include <string>

// name (zero-terminated) as every message prints it. Bytes below 0x20, 0x7F, bytes that are not
// part of valid UTF-8 (overlong forms, surrogates and values past U+10FFFF included), the C1
// controls U+0080..U+009F and the bidirectional controls U+200E, U+200F, U+202A..U+202E and
// U+2066..U+2069 become "\xHH" per byte; a backslash becomes "\\". Every other byte passes as
// it is, so a name of printable characters prints unchanged.
std::string ShownName(const char* name);
