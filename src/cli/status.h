// SPDX-License-Identifier: MIT
// The results of a run and of each of its steps, which are also the program's exit statuses (a
// negative one ends the process as 256 plus it). The results of the files of a run are or-ed:
// one partial file makes the run partial, and a negative result ends the reading at once.
#pragma once

enum Status : int {
  kStatusOk = 0,        // everything was done
  kStatusPartial = 1,   // a file was not stored, skipped or not fully written; extra bytes ignored
  kStatusUsage = -1,    // 255: wrong arguments
  kStatusFatal = -2,    // 254: nothing could be read or written (signature, header, memory, files)
  kStatusDamaged = -3,  // 253: a damaged archive
};
