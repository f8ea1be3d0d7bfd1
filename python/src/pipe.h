// SPDX-License-Identifier: MIT
// What the two coding threads of the module share: the mutex's lock, a chunk of the Python
// side's bytes that a coding thread takes from under the mutex, and the Py_buffer that keeps
// those bytes alive. Relies on Python's C API.
#pragma once
#include <condition_variable>
#include <mutex>

#include "common.h"

namespace pyquen {

using Lock = std::unique_lock<std::mutex>;

// A chunk of the Python side's bytes that the coding thread takes from, under the mutex.
struct Chunk {
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  size_t pos = 0;
  bool Left() const { return pos < size; }
  size_t TakeInto(uint8_t* dst, size_t capacity) {
    size_t n = size - pos < capacity ? size - pos : capacity;
    std::memcpy(dst, bytes + pos, n);
    pos += n;
    return n;
  }
};

// A held Py_buffer of the Python side (the chunk's owner).
struct HeldView {
  Py_buffer view;
  bool held = false;
  void Release() {
    if (held) PyBuffer_Release(&view);
    held = false;
  }
};

}  // namespace pyquen
