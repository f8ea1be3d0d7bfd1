// SPDX-License-Identifier: MIT
// Mode x: the entries of an archive unpacked under their stored names below a target directory,
// which it creates with the directories each entry needs. Relies on the entry loop (archive.h),
// the directory walk and the safe writer.
#pragma once
#include <memory>
#include <string>

#include "archive.h"

// What a stored name becomes below the target directory.
enum class ExtractName {
  kOk,         // *path holds the name to write
  kParent,     // it has a ".." component
  kDirectory,  // it ends in '/'
  kEmpty,      // nothing is left of it
};

// The path of the stored name (zero-terminated) below the target directory: its components
// without the empty and "." ones, joined by '/'. *leadingSlash: the name began with '/'.
ExtractName ExtractPath(const char* stored, std::string* path, bool* leadingSlash);

// The action that extracts into dir (created with its missing parents when it does not exist).
std::unique_ptr<EntryAction> MakeExtractAction(const char* dir);
