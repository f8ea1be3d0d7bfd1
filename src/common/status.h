// Status of decoding outside input, and the assertion convention for internal invariants.
// Shared by every subsystem; relies on nothing but the standard library.
#pragma once
#include <cstdint>

// What was wrong with a damaged archive. The decoders raise it; the front end names it.
enum Status : int32_t {
  kStatusOk = 0,
  kStatusTruncated,        // the archive ended inside a coded stream
  kStatusBadLength,        // a block length above the archive's block size
  kStatusBadFirst,         // a first position at or beyond the block length
  kStatusDuplicateFirst,   // two byte values with the same first position
  kStatusBadRun,           // a run that would end beyond the block
  kStatusBadSmallSymbol,   // a small-symbol search past small symbol 8
  kStatusBadPrefix,        // a bit-length prefix past its row or the low-bit rows
  kStatusBadPrimary,       // a primary index not below the block length
  kStatusBadAbsentRun,     // a run of absent byte values past byte value 255
  kStatusNoStart,          // no byte value has its first position at 0
  kStatusBadChain,         // rows of a block that do not form one chain through it
};

// A short English phrase for the status, such as "block length above the block size".
const char* StatusMessage(Status status);

// The first damage found since the last ClearStatus(); kStatusOk while the input is sound.
extern Status decodeStatus;
void RaiseStatus(Status status);   // keeps the first status raised
void ClearStatus();

// Reports a broken internal invariant (a bug, never bad input) and ends the program.
[[noreturn]] void FailAssertion(const char* condition, const char* function, const char* file,
                                int line);
#define QUEN_CHECK(cond, function, file, line) \
  do {                                         \
    if (!(cond)) FailAssertion(#cond, function, file, line); \
  } while (0)
