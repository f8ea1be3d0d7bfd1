// SPDX-License-Identifier: MIT
// SHA-256 of a byte string as 64 lower-case hex digits, for tests that check what an archive
// unpacks to against a committed digest.
#pragma once
#include <string>

std::string Sha256Hex(const std::string& bytes);
