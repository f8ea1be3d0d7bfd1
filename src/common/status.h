// SPDX-License-Identifier: MIT
// Status of decoding outside input, and the record of a broken internal invariant. Shared by
// every layer; relies on nothing but the standard library.
#pragma once
#include <cstdint>

// What was wrong with a damaged archive. The decoders raise it; the console program names it.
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

// Keeps the first status raised in *status.
inline void RaiseStatus(Status& status, Status raised) {
  if (status == kStatusOk) status = raised;
}

// A broken internal invariant (a bug, never bad input): the condition's text, and the function,
// file and line the console program names when it reports it.
struct InternalCheck {
  const char* condition;
  const char* function;
  const char* file;
  int line;
};

// Records check in failure unless an earlier one is there; returns true.
inline bool RecordCheck(const InternalCheck*& failure, const InternalCheck* check) {
  if (failure == nullptr) failure = check;
  return true;
}

// True when cond does not hold, after recording the check (its text, function, file and line)
// in failure, a `const InternalCheck*` of the caller's context. The caller then leaves the
// routine by a safe way. Usage: if (QUEN_CHECK_FAILS(i < n, "Fn", __FILE__, __LINE__, m.failure)) return;
#define QUEN_CHECK_FAILS(cond, function, file, line, failure)                       \
  (__builtin_expect(!(cond), 0) &&                                                   \
   RecordCheck(failure, [] {                                                         \
     static constexpr InternalCheck kCheck{#cond, function, file, line};             \
     return &kCheck;                                                                 \
   }()))
