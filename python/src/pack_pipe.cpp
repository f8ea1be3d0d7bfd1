// SPDX-License-Identifier: MIT
// quen._quen.Packer: an archive written through quen_writer_pack on a thread of its own, so that
// the file objects, the archive writer and the Compressor get the library's workers while
// Python code hands the data in piece by piece. The coding thread never touches a Python object: its callbacks
// meet the Python side under a mutex over plain memory (the caller's bytes, held until taken;
// the archive's bytes queued). The Python side waits without the GIL and calls the file
// object's write with it. Relies on Python's C API, quen.h and POSIX threads.
#include <deque>
#include <new>

#include "pipe.h"

namespace pyquen {
namespace {

// ---- Packer: an archive written through quen_writer_pack ----------------------------------

struct PackEntry {
  std::string name;
  bool stored;
};

struct PackState {
  std::mutex mutex;
  std::condition_variable wake;   // every change of the fields below
  std::deque<PackEntry> entries;  // added by the Python side; its elements never move
  size_t nexted = 0;              // entries handed to the library by next
  size_t ended = 0;               // entries [0, ended) have all their data
  size_t reading = 0;             // the entry next made current last (its data is read)
  Chunk chunk;                    // data of entry chunkEntry
  size_t chunkEntry = 0;
  bool closing = false;           // no entry follows those added
  bool cancel = false;            // the Python side gave up: stop the run
  bool done = false;              // quen_writer_pack returned result
  int result = QUEN_OK;
  std::string failure;
  ByteBuffer out;                 // the archive's bytes not yet handed to the sink
  quen_encoder* encoder = nullptr;
  quen_writer* writer = nullptr;
};

int PackNext(void* opaque, int* atItsTurn) {
  PackState& s = *static_cast<PackState*>(opaque);
  // Reads take the data of the entry made current last: the library reads a file only after
  // next made it current, and calls next again only once its reads ended. So the entries may
  // be read ahead while earlier ones are coded.
  *atItsTurn = 0;
  Lock lock(s.mutex);
  s.wake.wait(lock, [&] { return s.nexted < s.entries.size() || s.closing || s.cancel; });
  if (s.cancel || s.nexted == s.entries.size()) return 0;
  s.reading = s.nexted++;
  return 1;
}

// Fills dst to capacity unless the entry ends first (the library also fills a block from short
// reads; whole ones save it calls).
size_t PackRead(void* opaque, void* dst, size_t capacity, int* last) {
  PackState& s = *static_cast<PackState*>(opaque);
  uint8_t* into = static_cast<uint8_t*>(dst);
  size_t n = 0;
  Lock lock(s.mutex);
  while (n < capacity) {
    if (s.cancel) {
      *last = 1;
      break;
    }
    if (s.chunkEntry == s.reading && s.chunk.Left()) {
      n += s.chunk.TakeInto(into + n, capacity - n);
      if (!s.chunk.Left()) s.wake.notify_all();
      continue;
    }
    if (s.ended > s.reading) break;
    s.wake.wait(lock);
  }
  return n;
}

const char* PackBegin(void* opaque, unsigned file) {
  PackState& s = *static_cast<PackState*>(opaque);
  Lock lock(s.mutex);
  const PackEntry& e = s.entries[file];
  return e.stored ? e.name.c_str() : nullptr;
}

int PackEnd(void* opaque, unsigned) {
  PackState& s = *static_cast<PackState*>(opaque);
  Lock lock(s.mutex);
  return s.cancel ? 0 : 1;
}

int PackWrite(void* opaque, const void* src, size_t size) {
  PackState& s = *static_cast<PackState*>(opaque);
  Lock lock(s.mutex);
  s.out.Append(src, size);
  s.wake.notify_all();
  return s.cancel || s.out.failed ? 1 : 0;
}

void* RunPacker(void* opaque) {
  PackState& s = *static_cast<PackState*>(opaque);
  const quen_source source{PackNext, PackRead, PackBegin, PackEnd, &s};
  int r = quen_writer_pack(s.writer, &source, PackWrite, &s);
  quen_error_detail detail;
  bool known = quen_encoder_error_detail(s.encoder, &detail) == QUEN_OK;
  Lock lock(s.mutex);
  s.result = r;
  s.failure = FailureMessageOnThread(r, known, detail);
  s.done = true;
  s.wake.notify_all();
  return nullptr;
}

struct Packer {
  PyObject_HEAD
  PackState* state;
  PyObject* sink;   // called with each piece of the archive's bytes
  pthread_t thread;
  bool running;     // the thread is to be joined
  bool broken;      // a call failed: the archive is incomplete, nothing more is taken
  ObjectLock* lock;
};

// Ends the coding thread (asking it to stop when it has not finished).
void StopPacker(Packer* p) {
  if (!p->running) return;
  {
    Lock lock(p->state->mutex);
    if (!p->state->done) p->state->cancel = true;
  }
  p->state->wake.notify_all();
  Py_BEGIN_ALLOW_THREADS
  pthread_join(p->thread, nullptr);
  Py_END_ALLOW_THREADS
  p->running = false;
}

PyObject* BreakPacker(Packer* p) {
  p->broken = true;
  StopPacker(p);
  return nullptr;
}

// Hands the queued output to the sink and waits without the GIL until ready() (called under the
// mutex) or the run ended. False with an exception set when the sink raised or the run failed.
template <typename Ready>
bool PumpPacker(Packer* p, Ready ready) {
  PackState& s = *p->state;
  for (;;) {
    ByteBuffer taken;
    bool finished, isReady, outFailed;
    Py_BEGIN_ALLOW_THREADS
    {
      Lock lock(s.mutex);
      s.wake.wait(lock, [&] { return s.out.size > 0 || s.done || ready(); });
      std::swap(taken.bytes, s.out.bytes);
      std::swap(taken.size, s.out.size);
      std::swap(taken.capacity, s.out.capacity);
      finished = s.done;
      isReady = ready();
      outFailed = s.out.failed;
    }
    Py_END_ALLOW_THREADS
    if (outFailed) {
      PyErr_NoMemory();
      return false;
    }
    if (taken.size > 0) {
      PyObject* piece = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(taken.bytes),
                                                  static_cast<Py_ssize_t>(taken.size));
      if (piece == nullptr) return false;
      PyObject* r = PyObject_CallOneArg(p->sink, piece);
      Py_DECREF(piece);
      if (r == nullptr) return false;
      Py_DECREF(r);
      continue;  // more may have come meanwhile
    }
    if (isReady) return true;
    if (finished) {
      if (s.result == QUEN_STREAM_END) return true;
      RaiseCode(s.result, s.failure);
      return false;
    }
  }
}

int PackerInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  Packer* p = reinterpret_cast<Packer*>(self);
  static const char* keywords[] = {"sink", "count", "block_size", "threads", nullptr};
  CodingArgs coding;
  PyObject* sink;
  unsigned count;
  PyObject* threads = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OI|$O&O:Packer", const_cast<char**>(keywords),
                                   &sink, &count, ConvertBlockSize, &coding.blockSize, &threads) ||
      !ConvertThreads(threads, &coding.threads)) {
    return -1;
  }
  if (p->state != nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "Packer is already initialised");
    return -1;
  }
  if (count > QUEN_MAX_ENTRIES) {
    PyErr_Format(PyExc_ValueError, "count must be from 0 to %u", QUEN_MAX_ENTRIES);
    return -1;
  }
  if (!PyCallable_Check(sink)) {
    PyErr_SetString(PyExc_TypeError, "sink must be callable");
    return -1;
  }
  p->lock = new (std::nothrow) ObjectLock;
  p->state = new (std::nothrow) PackState;
  if (p->lock == nullptr || !p->lock->ok() || p->state == nullptr ||
      (p->state->encoder = quen_encoder_create(nullptr)) == nullptr) {
    PyErr_NoMemory();
    return -1;
  }
  if (!Configure(p->state->encoder, coding)) return -1;
  if ((p->state->writer = quen_writer_create(p->state->encoder, count)) == nullptr) {
    PyErr_NoMemory();
    return -1;
  }
  p->sink = Py_NewRef(sink);
  if (!StartCodingThread(RunPacker, p->state, &p->thread)) {
    PyErr_SetString(PyExc_RuntimeError, "cannot start the coding thread");
    return -1;
  }
  p->running = true;
  return 0;
}

void PackerDealloc(PyObject* self) {
  Packer* p = reinterpret_cast<Packer*>(self);
  StopPacker(p);
  if (p->state != nullptr) {
    quen_writer_free(p->state->writer);
    quen_encoder_free(p->state->encoder);
    delete p->state;
  }
  delete p->lock;
  Py_XDECREF(p->sink);
  Py_TYPE(self)->tp_free(self);
}

bool Usable(Packer* p) {
  if (p->state == nullptr) {
    PyErr_SetString(PyExc_ValueError, "Packer is not initialised");
    return false;
  }
  if (p->broken || !p->running) {
    PyErr_SetString(PyExc_ValueError, "the archive is closed or failed");
    return false;
  }
  return true;
}

// add(name): the next entry, stored under name (bytes), or not stored (None).
PyObject* PackerAdd(PyObject* self, PyObject* arg) {
  Packer* p = reinterpret_cast<Packer*>(self);
  std::string name;
  bool stored = arg != Py_None;
  if (stored && !ConvertName(arg, &name)) return nullptr;
  if (!Usable(p)) return nullptr;
  Held held(*p->lock);
  PackState& s = *p->state;
  {
    Lock lock(s.mutex);
    if (s.entries.size() != s.ended) {
      PyErr_SetString(PyExc_ValueError, "the entry before has not ended");
      return nullptr;
    }
    try {
      s.entries.push_back(PackEntry{name, stored});
    } catch (const std::bad_alloc&) {
      return PyErr_NoMemory();
    }
    if (!stored) ++s.ended;
  }
  s.wake.notify_all();
  Py_RETURN_NONE;
}

// write(data): more data of the entry added last; returns once the library has taken it.
PyObject* PackerWrite(PyObject* self, PyObject* arg) {
  Packer* p = reinterpret_cast<Packer*>(self);
  if (!Usable(p)) return nullptr;
  HeldView data;
  if (PyObject_GetBuffer(arg, &data.view, PyBUF_SIMPLE) != 0) return nullptr;
  data.held = true;
  Held held(*p->lock);
  PackState& s = *p->state;
  {
    Lock lock(s.mutex);
    if (s.entries.size() == s.ended) {
      data.Release();
      PyErr_SetString(PyExc_ValueError, "no stored entry is open");
      return nullptr;
    }
    s.chunk = Chunk{static_cast<const uint8_t*>(data.view.buf), static_cast<size_t>(data.view.len), 0};
    s.chunkEntry = s.entries.size() - 1;
  }
  s.wake.notify_all();
  bool ok = PumpPacker(p, [&] { return !s.chunk.Left(); });
  {
    Lock lock(s.mutex);
    s.chunk = Chunk{};  // the thread no longer reads the caller's bytes
  }
  data.Release();
  if (!ok) return BreakPacker(p);
  Py_RETURN_NONE;
}

// end_entry(): the entry added last has all its data.
PyObject* PackerEndEntry(PyObject* self, PyObject*) {
  Packer* p = reinterpret_cast<Packer*>(self);
  if (!Usable(p)) return nullptr;
  Held held(*p->lock);
  PackState& s = *p->state;
  {
    Lock lock(s.mutex);
    s.ended = s.entries.size();
  }
  s.wake.notify_all();
  if (!PumpPacker(p, [] { return true; })) return BreakPacker(p);
  Py_RETURN_NONE;
}

// close(): no entry follows; waits for the archive's end and hands over its last bytes.
PyObject* PackerClose(PyObject* self, PyObject*) {
  Packer* p = reinterpret_cast<Packer*>(self);
  if (!Usable(p)) return nullptr;
  Held held(*p->lock);
  PackState& s = *p->state;
  {
    Lock lock(s.mutex);
    s.ended = s.entries.size();
    s.closing = true;
  }
  s.wake.notify_all();
  bool ok = PumpPacker(p, [&] { return s.done; });
  if (ok && s.result != QUEN_STREAM_END) {
    RaiseCode(s.result, s.failure);
    ok = false;
  }
  StopPacker(p);
  if (!ok) {
    p->broken = true;
    return nullptr;
  }
  Py_RETURN_NONE;
}

// abort(): stops the run; the archive stays incomplete.
PyObject* PackerAbort(PyObject* self, PyObject*) {
  Packer* p = reinterpret_cast<Packer*>(self);
  if (p->state != nullptr) BreakPacker(p);
  Py_RETURN_NONE;
}

PyMethodDef packerMethods[] = {{"add", PackerAdd, METH_O, nullptr},
                               {"write", PackerWrite, METH_O, nullptr},
                               {"end_entry", PackerEndEntry, METH_NOARGS, nullptr},
                               {"close", PackerClose, METH_NOARGS, nullptr},
                               {"abort", PackerAbort, METH_NOARGS, nullptr},
                               {nullptr, nullptr, 0, nullptr}};

PyType_Slot packerSlots[] = {{Py_tp_init, reinterpret_cast<void*>(PackerInit)},
                             {Py_tp_dealloc, reinterpret_cast<void*>(PackerDealloc)},
                             {Py_tp_methods, packerMethods},
                             {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
                             {0, nullptr}};

PyType_Spec packerSpec = {"quen._quen.Packer", sizeof(Packer), 0, Py_TPFLAGS_DEFAULT, packerSlots};

}  // namespace

bool AddPackerType(PyObject* module) { return AddType(module, &packerSpec, "Packer"); }

}  // namespace pyquen
