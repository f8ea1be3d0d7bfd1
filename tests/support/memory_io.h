// SPDX-License-Identifier: MIT
// The archive's bytes in memory for tests of quen.h's pulled calls: a read function over a
// string, a write function that appends to one, and one that drops what it is given.
#pragma once
#include <algorithm>
#include <cstddef>
#include <string>

// Reads *bytes from pos on, as much as each call asks (quen_read_fn).
struct Cursor {
  const std::string* bytes;
  size_t pos = 0;
  static size_t Read(void* opaque, void* dst, size_t capacity) {
    Cursor& c = *static_cast<Cursor*>(opaque);
    const size_t n = std::min(capacity, c.bytes->size() - c.pos);
    c.bytes->copy(static_cast<char*>(dst), n, c.pos);
    c.pos += n;
    return n;
  }
};

// Appends to the std::string at opaque (quen_write_fn).
inline int Append(void* opaque, const void* bytes, size_t n) {
  static_cast<std::string*>(opaque)->append(static_cast<const char*>(bytes), n);
  return 0;
}

// Takes the bytes and keeps nothing (quen_write_fn).
inline int Drop(void*, const void*, size_t) { return 0; }
