// SPDX-License-Identifier: MIT
// quenz's messages and its exit status: every message goes to standard error, prefixed
// "quenz: ", and the status is the worst of the run (0 success, 2 warning, 1 error).
#pragma once
#include <string>

// "quenz: " + text and a line break on standard error (a progress line is erased first).
void PrintMessage(const std::string& text);
// An error about what (a file's shown name, or "(stdin)"): the message and status 1.
void Fail(const std::string& what, const std::string& text);
// A warning: the message unless -q, and status 2 unless an error came before.
void Warn(const std::string& what, const std::string& text);
void SetQuiet(bool quiet);
// The exit status so far.
int RunStatus();
