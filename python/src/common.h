// SPDX-License-Identifier: MIT
// What the parts of the extension module share: its exceptions, the turning of a library result
// into one, the checks of the keyword arguments every coding call takes, a growing byte buffer
// that library callbacks may fill without the GIL, and a lock for objects used from several
// Python threads. Relies on Python's C API and quen.h only.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quen.h"

namespace pyquen {

// quen.Error and its subclasses, made by the module's initialisation.
struct Exceptions {
  PyObject* error;          // quen.Error: the base of all
  PyObject* notArchive;     // quen.NotAnArchiveError: no signature at the start
  PyObject* damaged;        // quen.DamagedError: a damaged stream, header or name
  PyObject* truncated;      // quen.TruncatedError (also EOFError): the input ends too early
  PyObject* memoryLimit;    // quen.MemoryLimitError: the block size needs more than the limit
  PyObject* trailing;       // quen.TrailingDataError: bytes follow the last counted entry
};
extern Exceptions exceptions;

// The message of a failed call: the library's phrase, with the damage found or the broken
// invariant where the context knows one. Plain C++, so that coding threads can build it.
std::string FailureMessage(int code, const quen_error_detail* detail);
// The same for a coding thread at the end of its run (detail used when known): empty when no
// memory is left to build it, so that the thread always finishes.
std::string FailureMessageOnThread(int code, bool known, const quen_error_detail& detail) noexcept;
// Raises the exception for code (a negative quen_status) with message; returns null.
PyObject* RaiseCode(int code, const std::string& message);
PyObject* RaiseEncoder(int code, const quen_encoder* encoder);
PyObject* RaiseDecoder(int code, const quen_decoder* decoder);

// Keyword arguments of the coding calls, as the library takes them.
constexpr uint64_t kDefaultThreads = ~uint64_t{0};  // threads=None: the machine's processors
struct CodingArgs {
  uint32_t blockSize = QUEN_DEFAULT_BLOCK_SIZE;
  uint64_t threads = kDefaultThreads;
  uint64_t memoryLimit = 0;  // 0: none
};
// Each converter returns 1 (done) or 0 with an exception set, as PyArg_Parse* "O&" wants.
int ConvertBlockSize(PyObject* value, void* into);  // uint32_t*: 1..QUEN_MAX_BLOCK_SIZE
int ConvertThreads(PyObject* value, void* into);    // uint64_t*: None -> kDefaultThreads, 0..1024
int ConvertMemoryLimit(PyObject* value, void* into); // uint64_t*: None -> 0, else >= 1
// A stored name: str (os.fsencode) or bytes, at most QUEN_MAX_NAME_LENGTH bytes, no zero byte.
int ConvertName(PyObject* value, void* into);       // std::string*

// Worker threads when the caller leaves the choice to the library, as the quen program makes
// it: one worker per processor (none for one processor), and when packing only as many as half
// the memory available holds.
uint64_t DefaultPackThreads(uint32_t blockSize);
uint64_t DefaultUnpackThreads();

// Sets the parameters on a fresh context (kDefaultThreads resolved); false with an exception.
bool Configure(quen_encoder* encoder, const CodingArgs& args);
bool Configure(quen_decoder* decoder, const CodingArgs& args);

// Bytes appended by library callbacks (on any thread, one at a time) with no Python object in
// reach; malloc's memory, handed to a bytes object at the end.
struct ByteBuffer {
  uint8_t* bytes = nullptr;
  size_t size = 0;
  size_t capacity = 0;
  bool failed = false;  // an allocation failed: the call is to stop

  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() { std::free(bytes); }

  bool Reserve(size_t extra) {
    if (capacity - size >= extra) return true;
    size_t wanted = capacity < (size_t{1} << 16) ? (size_t{1} << 16) : capacity;
    while (wanted - size < extra) wanted *= 2;
    void* grown = std::realloc(bytes, wanted);
    if (grown == nullptr) return !(failed = true);
    bytes = static_cast<uint8_t*>(grown);
    capacity = wanted;
    return true;
  }
  bool Append(const void* src, size_t n) {
    if (!Reserve(n)) return false;
    std::memcpy(bytes + size, src, n);
    size += n;
    return true;
  }
  // quen_write_fn onto a ByteBuffer.
  static int Write(void* opaque, const void* src, size_t n) {
    return static_cast<ByteBuffer*>(opaque)->Append(src, n) ? 0 : 1;
  }
};

// Serialises the calls of several Python threads on one object, waiting without the GIL.
class ObjectLock {
 public:
  ObjectLock() : lock_(PyThread_allocate_lock()) {}
  ~ObjectLock() {
    if (lock_ != nullptr) PyThread_free_lock(lock_);
  }
  bool ok() const { return lock_ != nullptr; }
  void Acquire() {
    if (!PyThread_acquire_lock(lock_, 0)) {
      Py_BEGIN_ALLOW_THREADS
      PyThread_acquire_lock(lock_, 1);
      Py_END_ALLOW_THREADS
    }
  }
  void Release() { PyThread_release_lock(lock_); }

 private:
  PyThread_type_lock lock_;
};

class Held {
 public:
  explicit Held(ObjectLock& lock) : lock_(lock) { lock_.Acquire(); }
  ~Held() { lock_.Release(); }

 private:
  ObjectLock& lock_;
};

// Starts fn(arg) on a thread with room for the block sort's stack (the library asks for 4 MiB
// on a thread that packs); false when it cannot.
bool StartCodingThread(void* (*fn)(void*), void* arg, pthread_t* thread);

// Adds the type made from its description to the module as name; false with an exception set.
bool AddType(PyObject* module, PyType_Spec* description, const char* name);
// The types of the other parts, added to the module; false with an exception set.
bool AddPackerType(PyObject* module);
bool AddUnpackerTypes(PyObject* module);

}  // namespace pyquen
