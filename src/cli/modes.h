// SPDX-License-Identifier: MIT
// The modes that read an archive without unpacking it into "_" files: t tests every entry, l
// lists them, x extracts them under their stored names. Each is an action of the archive's entry
// loop (archive.h).
#pragma once
#include <memory>

#include "archive.h"

// The action of mode letter mode ('t', 'l' or 'x'), or nullptr for any other letter. argv holds
// argc arguments: the program, the mode, the archive, then (for x) the target directory, by
// default the working directory.
std::unique_ptr<EntryAction> ReadModeAction(char mode, int argc, char** argv);
