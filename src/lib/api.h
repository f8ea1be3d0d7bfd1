// SPDX-License-Identifier: MIT
// What the opaque handles of quen.h hold: the stream codec's state of a context, and the
// archive writer's and reader's state with the allocator their memory came from. A handle only
// wraps that state, so that the C types of quen.h stay opaque and the library's internal types
// keep C++ names. Relies on lib/stream_codec.h and lib/archive.h.
#pragma once
#include "lib/archive.h"
#include "lib/stream_codec.h"
#include "quen.h"

struct quen_encoder {
  StreamEncoder stream;
};

struct quen_decoder {
  StreamDecoder stream;
};

struct quen_writer {
  ArchiveWriter archive;
  Allocator allocator;
};

struct quen_reader {
  ArchiveReader archive;
  Allocator allocator;
};
