// SPDX-License-Identifier: MIT
// Names of the statuses of damaged input.
#include "common/status.h"

// Turns a Status into a fixed English phrase, for quen_damage_message among others. Each phrase is
// a string literal, so the pointer stays valid for the whole run and is not to be freed. The
// switch has no default: a value that matches no case drops out of it to "unknown error".
const char* StatusMessage(Status status) {
  switch (status) {
    case kStatusOk: return "no error";
    case kStatusTruncated: return "the archive ends inside a coded stream";
    case kStatusBadLength: return "a block length above the block size";
    case kStatusBadFirst: return "a first position beyond the block";
    case kStatusDuplicateFirst: return "two byte values with the same first position";
    case kStatusBadRun: return "a run beyond the end of the block";
    case kStatusBadSmallSymbol: return "a small symbol out of range";
    case kStatusBadPrefix: return "a bit length out of range";
    case kStatusBadPrimary: return "a primary index beyond the block";
    case kStatusBadAbsentRun: return "a run of absent byte values past the last one";
    case kStatusNoStart: return "no byte value at the start of the block";
    case kStatusBadChain: return "a block whose rows do not form one chain";
  }
  return "unknown error";
}
