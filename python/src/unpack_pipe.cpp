// SPDX-License-Identifier: MIT
// quen._quen.Unpacker and quen.Decompressor: archives read through quen_reader_pull_* on a
// thread of their own, so that the file objects, the archive reader and the incremental
// decompressor get the library's workers while Python code hands the archive's bytes in and
// takes the data out piece by piece. The pulled reader decodes as far as its input reaches, so
// a stream's end is found as soon as its last byte is given. The coding thread never touches a
// Python object: its callbacks meet the Python side under a mutex over plain memory (a chunk of
// the archive's bytes, held until taken; decoded bytes queued). Relies on Python's C API,
// quen.h and POSIX threads.
#include <algorithm>
#include <deque>
#include <new>
#include <vector>

#include "pipe.h"
// After Python.h (by way of pipe.h), which it needs.
#include <structmember.h>

namespace pyquen {
namespace {

// ---- Unpacker: archives read through quen_reader_pull_* -----------------------------------

constexpr size_t kSourceChunk = size_t{1} << 18;   // bytes asked of the file object at a time
constexpr size_t kQueuedOutput = size_t{8} << 20;  // decoded bytes queued before the thread waits

enum Command { kNoCommand, kRead, kSkip };

struct UnpackState {
  std::mutex mutex;
  std::condition_variable wake;
  // Input: the Python side's chunk of the archive, asked for by wantInput.
  Chunk chunk;
  bool wantInput = false;
  bool inputEnded = false;
  std::string prefix;       // bytes read after an archive, given to the next one first
  size_t prefixPos = 0;
  // Entries: the thread posts one and waits for the Python side's command.
  uint64_t posted = 0;      // entries posted so far
  uint64_t requested = 0;   // entries the Python side asked for (the next is read only then)
  quen_entry entry{};
  Command command = kNoCommand;
  // The data of the entry being read.
  std::deque<std::vector<uint8_t>> queue;
  size_t queueFront = 0;    // bytes of queue.front() already taken
  size_t queued = 0;
  bool discard = false;     // the Python side moved on: drop the rest of the entry's data
  bool dataDone = false;
  int dataResult = QUEN_OK;
  // The end of the run.
  bool cancel = false;
  bool finished = false;
  int result = QUEN_OK;
  std::string failure;
  bool concatenated = false;  // archives that follow the first are read on
  // One archive, ended at its last counted entry (the incremental decompressor): every entry
  // is read as it comes, and the bytes after the archive are kept in unused.
  bool stopAtCount = false;
  uint8_t header[10];         // the archive's first bytes: signature, block size, entry count
  uint64_t delivered = 0;     // archive bytes given to the reader
  std::string unused;
  CodingArgs coding;
  quen_decoder* decoder = nullptr;
};

size_t UnpackRead(void* opaque, void* dst, size_t capacity) {
  UnpackState& s = *static_cast<UnpackState*>(opaque);
  if (s.prefixPos < s.prefix.size()) {
    size_t n = std::min(capacity, s.prefix.size() - s.prefixPos);
    std::memcpy(dst, s.prefix.data() + s.prefixPos, n);
    s.prefixPos += n;
    return n;
  }
  constexpr uint64_t kHeader = sizeof s.header;
  if (s.stopAtCount) {
    // The header is given alone, so that an archive of no entries ends right after it.
    if (s.delivered < kHeader) capacity = std::min<size_t>(capacity, kHeader - s.delivered);
    if (s.delivered >= kHeader && s.header[kHeader - 1] == 0) return 0;
  }
  Lock lock(s.mutex);
  for (;;) {
    if (s.cancel) return 0;
    if (s.chunk.Left()) {
      size_t n = s.chunk.TakeInto(static_cast<uint8_t*>(dst), capacity);
      if (!s.chunk.Left()) s.wake.notify_all();
      for (size_t i = 0; i < n && s.delivered + i < kHeader; ++i) {
        s.header[s.delivered + i] = static_cast<uint8_t*>(dst)[i];
      }
      s.delivered += n;
      return n;
    }
    if (s.inputEnded) return 0;
    s.wantInput = true;
    s.wake.notify_all();
    s.wake.wait(lock);
  }
}

int UnpackWrite(void* opaque, const void* src, size_t size) {
  UnpackState& s = *static_cast<UnpackState*>(opaque);
  {
    Lock lock(s.mutex);
    if (s.discard) return 0;
    s.wake.wait(lock, [&] { return s.queued < kQueuedOutput || s.cancel || s.discard; });
    if (s.cancel) return 1;
    if (s.discard) return 0;
  }
  std::vector<uint8_t> piece;
  try {
    piece.assign(static_cast<const uint8_t*>(src), static_cast<const uint8_t*>(src) + size);
  } catch (const std::bad_alloc&) {
    return 1;  // the run stops; the Python side hears of it as a lack of memory
  }
  Lock lock(s.mutex);
  if (s.discard) return 0;
  s.queued += size;
  s.queue.push_back(std::move(piece));
  s.wake.notify_all();
  return 0;
}

// One archive's entries; the reader's last result.
int ReadEntries(UnpackState& s, quen_reader* reader) {
  for (;;) {
    if (!s.stopAtCount) {
      // The data of the entry before stays the Python side's until it asks for the next.
      Lock lock(s.mutex);
      s.wake.wait(lock, [&] { return s.requested > s.posted || s.cancel; });
      if (s.cancel) return QUEN_ERROR_STOPPED;
    }
    quen_entry entry;
    int r = quen_reader_pull_entry(reader, &entry);
    if (r != QUEN_OK) return r;
    Command command = kRead;
    if (!s.stopAtCount) {
      Lock lock(s.mutex);
      s.entry = entry;
      s.command = kNoCommand;
      s.discard = false;
      s.dataDone = false;
      ++s.posted;
      s.wake.notify_all();
      s.wake.wait(lock, [&] { return s.command != kNoCommand || s.cancel; });
      if (s.cancel) return QUEN_ERROR_STOPPED;
      command = s.command;
    }
    if (entry.marker != 0xFF) {
      r = quen_reader_pull_data(reader, UnpackWrite, &s,
                                command == kSkip ? QUEN_PULL_CHECK_ONLY : 0);
      Lock lock(s.mutex);
      s.dataDone = true;
      s.dataResult = r;
      s.wake.notify_all();
      if (r != QUEN_STREAM_END) return r;
    }
    if (s.stopAtCount && entry.index == entry.count) return QUEN_STREAM_END;
  }
}

// After an archive with bytes behind it: whether they start another one. Those bytes (and what
// was read to tell) are kept to be read first.
bool AnotherArchive(UnpackState& s, quen_reader* reader) {
  const void* held = nullptr;
  size_t heldSize = 0;
  quen_reader_unused(reader, &held, &heldSize);
  std::string rest(static_cast<const char*>(held), heldSize);
  rest.append(s.prefix, std::min(s.prefixPos, s.prefix.size()), std::string::npos);
  s.prefix.clear();
  s.prefixPos = 0;
  char more[5];
  while (rest.size() < sizeof more) {
    size_t n = UnpackRead(&s, more, sizeof more - rest.size());
    if (n == 0) break;
    rest.append(more, n);
  }
  s.prefix = std::move(rest);
  return quen_is_archive(s.prefix.data(), s.prefix.size()) != 0;
}

int RunArchives(UnpackState& s) {
  for (;;) {
    quen_reader* reader = quen_reader_create(s.decoder);
    if (reader == nullptr) return QUEN_ERROR_MEMORY;
    int r = quen_reader_set_source(reader, UnpackRead, &s);
    if (r == QUEN_OK) r = ReadEntries(s, reader);
    if (s.stopAtCount && r == QUEN_STREAM_END) {
      const void* held = nullptr;
      size_t heldSize = 0;
      quen_reader_unused(reader, &held, &heldSize);
      s.unused.assign(static_cast<const char*>(held), heldSize);
    }
    bool next = r == QUEN_ERROR_TRAILING_BYTES && s.concatenated && AnotherArchive(s, reader);
    quen_reader_free(reader);
    if (r == QUEN_ERROR_TRAILING_BYTES && s.concatenated) r = QUEN_STREAM_END;
    if (!next) return r;
  }
}

void* RunUnpacker(void* opaque) {
  UnpackState& s = *static_cast<UnpackState*>(opaque);
  int r;
  try {
    r = RunArchives(s);
  } catch (const std::bad_alloc&) {
    r = QUEN_ERROR_MEMORY;
  }
  // Only a write that found no memory stops a run the Python side did not cancel.
  if (r == QUEN_ERROR_STOPPED && !s.cancel) r = QUEN_ERROR_MEMORY;
  quen_error_detail detail;
  bool known = quen_decoder_error_detail(s.decoder, &detail) == QUEN_OK;
  Lock lock(s.mutex);
  s.result = r;
  s.failure = FailureMessageOnThread(r, known, detail);
  s.finished = true;
  s.wake.notify_all();
  return nullptr;
}

struct Unpacker {
  PyObject_HEAD
  UnpackState* state;
  PyObject* source;    // called with a size for the archive's next bytes
  HeldView input;      // the chunk the thread takes from
  PyObject* inputObject;
  uint64_t seen;       // entries returned by next_entry
  pthread_t thread;
  bool running;
  bool broken;
  ObjectLock* lock;
};

void StopUnpacker(Unpacker* u) {
  if (u->running) {
    {
      Lock lock(u->state->mutex);
      u->state->cancel = true;
    }
    u->state->wake.notify_all();
    Py_BEGIN_ALLOW_THREADS
    pthread_join(u->thread, nullptr);
    Py_END_ALLOW_THREADS
    u->running = false;
  }
  u->input.Release();
  Py_CLEAR(u->inputObject);
}

// Gives the thread the source's next chunk; false with an exception set.
bool Feed(Unpacker* u) {
  u->input.Release();
  Py_CLEAR(u->inputObject);
  PyObject* piece = PyObject_CallFunction(u->source, "n", static_cast<Py_ssize_t>(kSourceChunk));
  if (piece == nullptr) return false;
  if (PyObject_GetBuffer(piece, &u->input.view, PyBUF_SIMPLE) != 0) {
    Py_DECREF(piece);
    return false;
  }
  u->input.held = true;
  u->inputObject = piece;
  UnpackState& s = *u->state;
  {
    Lock lock(s.mutex);
    s.wantInput = false;
    s.chunk = Chunk{static_cast<const uint8_t*>(u->input.view.buf),
                    static_cast<size_t>(u->input.view.len), 0};
    if (s.chunk.size == 0) s.inputEnded = true;
  }
  s.wake.notify_all();
  return true;
}

// Waits without the GIL until ready() (under the mutex), feeding the thread what it asks for.
template <typename Ready>
bool PumpUnpacker(Unpacker* u, Ready ready) {
  UnpackState& s = *u->state;
  for (;;) {
    bool feed;
    Py_BEGIN_ALLOW_THREADS
    {
      Lock lock(s.mutex);
      s.wake.wait(lock, [&] { return ready() || s.finished || s.wantInput; });
      feed = !ready() && !s.finished;
    }
    Py_END_ALLOW_THREADS
    if (!feed) return true;
    if (!Feed(u)) {
      u->broken = true;
      StopUnpacker(u);
      return false;
    }
  }
}

PyObject* FailUnpacker(Unpacker* u, int code, const std::string& message) {
  u->broken = true;
  StopUnpacker(u);
  return RaiseCode(code, message);
}

int UnpackerInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  Unpacker* u = reinterpret_cast<Unpacker*>(self);
  static const char* keywords[] = {"source", "concatenated", "memlimit", "threads", nullptr};
  PyObject* source;
  int concatenated = 0;
  PyObject* threads = Py_None;
  CodingArgs coding;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Op|$O&O:Unpacker", const_cast<char**>(keywords),
                                   &source, &concatenated, ConvertMemoryLimit,
                                   &coding.memoryLimit, &threads) ||
      !ConvertThreads(threads, &coding.threads)) {
    return -1;
  }
  if (u->state != nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "Unpacker is already initialised");
    return -1;
  }
  if (!PyCallable_Check(source)) {
    PyErr_SetString(PyExc_TypeError, "source must be callable");
    return -1;
  }
  u->lock = new (std::nothrow) ObjectLock;
  u->state = new (std::nothrow) UnpackState;
  if (u->lock == nullptr || !u->lock->ok() || u->state == nullptr ||
      (u->state->decoder = quen_decoder_create(nullptr)) == nullptr) {
    PyErr_NoMemory();
    return -1;
  }
  if (!Configure(u->state->decoder, coding)) return -1;
  u->state->concatenated = concatenated != 0;
  u->source = Py_NewRef(source);
  if (!StartCodingThread(RunUnpacker, u->state, &u->thread)) {
    PyErr_SetString(PyExc_RuntimeError, "cannot start the coding thread");
    return -1;
  }
  u->running = true;
  return 0;
}

void UnpackerDealloc(PyObject* self) {
  Unpacker* u = reinterpret_cast<Unpacker*>(self);
  if (u->state != nullptr) StopUnpacker(u);
  if (u->state != nullptr) {
    quen_decoder_free(u->state->decoder);
    delete u->state;
  }
  delete u->lock;
  Py_XDECREF(u->source);
  Py_TYPE(self)->tp_free(self);
}

bool Usable(Unpacker* u) {
  if (u->state == nullptr) {
    PyErr_SetString(PyExc_ValueError, "Unpacker is not initialised");
    return false;
  }
  if (u->broken) {
    PyErr_SetString(PyExc_ValueError, "the archive reader failed or is closed");
    return false;
  }
  return true;
}

// next_entry(): (name, stored, index, count, name_too_long) of the next entry, or None after
// the last. The data of the entry before that was not read is checked and dropped.
PyObject* UnpackerNextEntry(PyObject* self, PyObject*) {
  Unpacker* u = reinterpret_cast<Unpacker*>(self);
  if (!Usable(u)) return nullptr;
  Held held(*u->lock);
  UnpackState& s = *u->state;
  {
    Lock lock(s.mutex);
    if (s.posted == u->seen && s.posted > 0 && s.command == kNoCommand) s.command = kSkip;
    s.discard = true;
    s.queue.clear();
    s.queueFront = 0;
    s.queued = 0;
    s.requested = u->seen + 1;
  }
  s.wake.notify_all();
  if (!PumpUnpacker(u, [&] { return s.posted > u->seen; })) return nullptr;
  quen_entry entry;
  {
    Lock lock(s.mutex);
    if (s.posted == u->seen) {
      if (s.result == QUEN_STREAM_END) Py_RETURN_NONE;
      std::string failure = s.failure;
      int result = s.result;
      lock.unlock();
      return FailUnpacker(u, result, failure);
    }
    entry = s.entry;
    u->seen = s.posted;
    if (entry.marker == 0xFF) {
      s.command = kSkip;
      s.wake.notify_all();
    }
  }
  return Py_BuildValue("(y#NIIN)", entry.name, static_cast<Py_ssize_t>(entry.name_length),
                       PyBool_FromLong(entry.marker != 0xFF), entry.index, entry.count,
                       PyBool_FromLong(entry.name_too_long));
}

// readinto(buffer): the current entry's next bytes; 0 at its end.
PyObject* UnpackerReadInto(PyObject* self, PyObject* arg) {
  Unpacker* u = reinterpret_cast<Unpacker*>(self);
  if (!Usable(u)) return nullptr;
  Py_buffer into;
  if (PyObject_GetBuffer(arg, &into, PyBUF_WRITABLE) != 0) return nullptr;
  Held held(*u->lock);
  UnpackState& s = *u->state;
  size_t n = 0;
  bool ok;
  {
    Lock lock(s.mutex);
    ok = u->seen > 0 && s.posted == u->seen && s.entry.marker != 0xFF && !s.discard;
    if (ok && s.command == kNoCommand) {
      s.command = kRead;
      s.wake.notify_all();
    }
  }
  if (!ok) {
    PyBuffer_Release(&into);
    PyErr_SetString(PyExc_ValueError, "no stored entry is open");
    return nullptr;
  }
  if (!PumpUnpacker(u, [&] { return s.queued > 0 || s.dataDone; })) {
    PyBuffer_Release(&into);
    return nullptr;
  }
  int failed = QUEN_OK;
  std::string failure;
  {
    Lock lock(s.mutex);
    uint8_t* dst = static_cast<uint8_t*>(into.buf);
    const size_t capacity = static_cast<size_t>(into.len);
    while (n < capacity && !s.queue.empty()) {
      std::vector<uint8_t>& front = s.queue.front();
      size_t take = std::min(capacity - n, front.size() - s.queueFront);
      std::memcpy(dst + n, front.data() + s.queueFront, take);
      n += take;
      s.queueFront += take;
      s.queued -= take;
      if (s.queueFront == front.size()) {
        s.queue.pop_front();
        s.queueFront = 0;
      }
    }
    s.wake.notify_all();
    if (n == 0 && s.dataDone && s.dataResult != QUEN_STREAM_END) {
      failed = s.dataResult;
      lock.unlock();
      PumpUnpacker(u, [&] { return s.finished; });
      lock.lock();
      failure = s.failure;
    }
  }
  PyBuffer_Release(&into);
  if (failed != QUEN_OK) return FailUnpacker(u, failed, failure);
  return PyLong_FromSize_t(n);
}

PyObject* UnpackerClose(PyObject* self, PyObject*) {
  Unpacker* u = reinterpret_cast<Unpacker*>(self);
  if (u->state != nullptr) {
    u->broken = true;
    StopUnpacker(u);
  }
  Py_RETURN_NONE;
}

PyMethodDef unpackerMethods[] = {{"next_entry", UnpackerNextEntry, METH_NOARGS, nullptr},
                                 {"readinto", UnpackerReadInto, METH_O, nullptr},
                                 {"close", UnpackerClose, METH_NOARGS, nullptr},
                                 {nullptr, nullptr, 0, nullptr}};

PyType_Slot unpackerSlots[] = {{Py_tp_init, reinterpret_cast<void*>(UnpackerInit)},
                               {Py_tp_dealloc, reinterpret_cast<void*>(UnpackerDealloc)},
                               {Py_tp_methods, unpackerMethods},
                               {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
                               {0, nullptr}};

PyType_Spec unpackerSpec = {"quen._quen.Unpacker", sizeof(Unpacker), 0, Py_TPFLAGS_DEFAULT,
                            unpackerSlots};

// ---- Decompressor: one archive, its bytes given piece by piece ----------------------------

struct Decompressor {
  PyObject_HEAD
  UnpackState* state;
  std::string* input;  // the caller's bytes not yet taken; the thread's chunk points into it
  pthread_t thread;
  bool running;
  char eof;
  char needsInput;
  PyObject* unusedData;
  ObjectLock* lock;
};

void StopDecompressor(Decompressor* d) {
  if (!d->running) return;
  {
    Lock lock(d->state->mutex);
    d->state->cancel = true;
  }
  d->state->wake.notify_all();
  Py_BEGIN_ALLOW_THREADS
  pthread_join(d->thread, nullptr);
  Py_END_ALLOW_THREADS
  d->running = false;
}

int DecompressorInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  Decompressor* d = reinterpret_cast<Decompressor*>(self);
  static const char* keywords[] = {"memlimit", "threads", nullptr};
  CodingArgs coding;
  PyObject* threads = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$O&O:Decompressor",
                                   const_cast<char**>(keywords), ConvertMemoryLimit,
                                   &coding.memoryLimit, &threads) ||
      !ConvertThreads(threads, &coding.threads)) {
    return -1;
  }
  if (d->state != nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "Decompressor is already initialised");
    return -1;
  }
  d->lock = new (std::nothrow) ObjectLock;
  d->input = new (std::nothrow) std::string;
  d->state = new (std::nothrow) UnpackState;
  if (d->lock == nullptr || !d->lock->ok() || d->input == nullptr || d->state == nullptr ||
      (d->state->decoder = quen_decoder_create(nullptr)) == nullptr) {
    PyErr_NoMemory();
    return -1;
  }
  if (!Configure(d->state->decoder, coding)) return -1;
  d->state->stopAtCount = true;
  d->needsInput = 1;
  if ((d->unusedData = PyBytes_FromStringAndSize(nullptr, 0)) == nullptr) return -1;
  if (!StartCodingThread(RunUnpacker, d->state, &d->thread)) {
    PyErr_SetString(PyExc_RuntimeError, "cannot start the coding thread");
    return -1;
  }
  d->running = true;
  return 0;
}

void DecompressorDealloc(PyObject* self) {
  Decompressor* d = reinterpret_cast<Decompressor*>(self);
  StopDecompressor(d);
  if (d->state != nullptr) {
    quen_decoder_free(d->state->decoder);
    delete d->state;
  }
  delete d->input;
  delete d->lock;
  Py_XDECREF(d->unusedData);
  Py_TYPE(self)->tp_free(self);
}

// Takes up to limit queued bytes into out (under the mutex).
void TakeQueued(UnpackState& s, std::string& out, size_t limit) {
  while (out.size() < limit && !s.queue.empty()) {
    std::vector<uint8_t>& front = s.queue.front();
    size_t take = std::min(limit - out.size(), front.size() - s.queueFront);
    out.append(reinterpret_cast<const char*>(front.data()) + s.queueFront, take);
    s.queueFront += take;
    s.queued -= take;
    if (s.queueFront == front.size()) {
      s.queue.pop_front();
      s.queueFront = 0;
    }
  }
}

PyObject* Decode(Decompressor* d, const Py_buffer& data, Py_ssize_t maxLength) {
  UnpackState& s = *d->state;
  const size_t limit = maxLength < 0 ? ~size_t{0} : static_cast<size_t>(maxLength);
  {
    // The bytes not yet taken move to the front, the new ones after them.
    Lock lock(s.mutex);
    d->input->erase(0, s.chunk.pos);
    d->input->append(static_cast<const char*>(data.buf), static_cast<size_t>(data.len));
    s.chunk = Chunk{reinterpret_cast<const uint8_t*>(d->input->data()), d->input->size(), 0};
    s.wantInput = false;
  }
  s.wake.notify_all();
  std::string out;
  bool finished = false, starved = false, drained = false;
  int result = QUEN_OK;
  std::string failure, unused;
  bool noMemory = false;
  Py_BEGIN_ALLOW_THREADS
  try {
    Lock lock(s.mutex);
    for (;;) {
      TakeQueued(s, out, limit);
      s.wake.notify_all();
      starved = s.wantInput && !s.chunk.Left();
      if (out.size() >= limit || s.finished || starved) break;
      s.wake.wait(lock);
    }
    TakeQueued(s, out, limit);
    drained = s.queue.empty();
    finished = s.finished && drained;
    result = s.result;
    if (finished) {
      failure = s.failure;
      unused = s.unused;
      unused.append(*d->input, s.chunk.pos, std::string::npos);
    }
  } catch (const std::bad_alloc&) {
    noMemory = true;  // the bytes taken so far are lost with the call
  }
  Py_END_ALLOW_THREADS
  if (noMemory) return PyErr_NoMemory();
  if (finished && result != QUEN_STREAM_END) {
    StopDecompressor(d);
    return RaiseCode(result, failure);
  }
  if (finished) {
    PyObject* rest = PyBytes_FromStringAndSize(unused.data(), static_cast<Py_ssize_t>(unused.size()));
    if (rest == nullptr) return nullptr;
    Py_SETREF(d->unusedData, rest);
    d->eof = 1;
    d->input->clear();
    StopDecompressor(d);
  }
  d->needsInput = !d->eof && drained && starved;
  return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

PyObject* DecompressorDecompress(PyObject* self, PyObject* args, PyObject* kwargs) {
  Decompressor* d = reinterpret_cast<Decompressor*>(self);
  static const char* keywords[] = {"data", "max_length", nullptr};
  Py_buffer data;
  Py_ssize_t maxLength = -1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|n:decompress", const_cast<char**>(keywords),
                                   &data, &maxLength)) {
    return nullptr;
  }
  PyObject* result = nullptr;
  if (d->state == nullptr) {
    PyErr_SetString(PyExc_ValueError, "Decompressor is not initialised");
  } else {
    Held held(*d->lock);
    if (d->eof) {
      PyErr_SetString(PyExc_EOFError, "End of stream already reached");
    } else if (!d->running) {
      PyErr_SetString(PyExc_ValueError, "the Decompressor failed before");
    } else {
      try {
        result = Decode(d, data, maxLength);
      } catch (const std::bad_alloc&) {
        result = PyErr_NoMemory();
      }
    }
  }
  PyBuffer_Release(&data);
  return result;
}

PyMethodDef decompressorMethods[] = {
    {"decompress",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(DecompressorDecompress)),
     METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("decompress(data, max_length=-1)\n--\n\nDecodes data, the archive's next bytes; "
               "returns at most max_length bytes (all that is ready when negative). Input not "
               "taken is kept for the next call.")},
    {nullptr, nullptr, 0, nullptr}};

PyMemberDef decompressorMembers[] = {
    {"eof", T_BOOL, offsetof(Decompressor, eof), READONLY,
     PyDoc_STR("True once the archive's last entry is decoded.")},
    {"needs_input", T_BOOL, offsetof(Decompressor, needsInput), READONLY,
     PyDoc_STR("False when decompress() can give more data before it needs new input.")},
    {"unused_data", T_OBJECT_EX, offsetof(Decompressor, unusedData), READONLY,
     PyDoc_STR("The bytes after the end of the archive.")},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot decompressorSlots[] = {
    {Py_tp_init, reinterpret_cast<void*>(DecompressorInit)},
    {Py_tp_dealloc, reinterpret_cast<void*>(DecompressorDealloc)},
    {Py_tp_methods, decompressorMethods},
    {Py_tp_members, decompressorMembers},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_doc, const_cast<char*>(PyDoc_STR(
         "Decompressor(*, memlimit=None, threads=None)\n--\n\nDecodes one archive piece by "
         "piece into the data of its stored entries, one after another, as "
         "bz2.BZ2Decompressor does."))},
    {0, nullptr}};

PyType_Spec decompressorSpec = {"quen.Decompressor", sizeof(Decompressor), 0,
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, decompressorSlots};

}  // namespace

bool AddUnpackerTypes(PyObject* module) {
  return AddType(module, &unpackerSpec, "Unpacker") &&
         AddType(module, &decompressorSpec, "Decompressor");
}

}  // namespace pyquen
