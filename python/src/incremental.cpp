// SPDX-License-Identifier: MIT
// quen.Compressor: a one-entry archive written piece by piece, as bz2.BZ2Compressor works
// (compress, flush). It pushes the caller's buffers into the library's archive writer with the
// GIL released, the output straight into the bytes object it returns. Relies on Python's C API
// and quen.h.
#include "common.h"

#include <algorithm>
#include <new>

namespace pyquen {
namespace {

// Output collected into a bytes object that grows as the library fills it; the library writes
// into its storage without the GIL, and only the caller's thread resizes it.
class BytesOut {
 public:
  // Holds an object here only when Finish has not handed it over, so an error return in Push drops
  // the partial output.
  ~BytesOut() { Py_XDECREF(bytes_); }
  // Room for at least extra more bytes; false with MemoryError set.
  bool Grow(size_t extra) {
    // Counted from size_, the filled part, not from the object's capacity. With size_ 0 and extra
    // 65536 the object gets 65536 bytes; once they are full, the same extra gives 131072. Never
    // less than size_ + extra, so the filled bytes survive even where the resize shrinks the
    // object.
    size_t wanted = std::max<size_t>(size_ + extra, size_ < 32768 ? 32768 : size_ * 2);
    if (bytes_ == nullptr) {
      bytes_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(wanted));
      return bytes_ != nullptr;
    }
    // The resize may move the object and needs the sole reference to it, which holds because only
    // Finish gives bytes_ away. On failure it frees the object and sets bytes_ to null, so the
    // destructor does not release it twice.
    return _PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(wanted)) == 0;
  }
  // The free part behind the size_ bytes already written. The pointer goes stale with the next
  // Grow, so each Grow needs a new Room. limit must not be below size_, or end - size_ would wrap
  // round.
  quen_out_buffer Room(size_t limit) {
    size_t capacity = bytes_ == nullptr ? 0 : static_cast<size_t>(PyBytes_GET_SIZE(bytes_));
    size_t end = std::min(capacity, limit);
    return quen_out_buffer{bytes_ == nullptr ? nullptr : PyBytes_AS_STRING(bytes_) + size_,
                           end - size_, 0};
  }
  size_t Capacity() const {
    return bytes_ == nullptr ? 0 : static_cast<size_t>(PyBytes_GET_SIZE(bytes_));
  }
  // out.pos counts from the start of its own Room, so each Room is to be counted here once, before
  // the next Grow or Finish.
  void Took(const quen_out_buffer& out) { size_ += out.pos; }
  size_t size() const { return size_; }
  PyObject* Finish() {
    if (bytes_ == nullptr) return PyBytes_FromStringAndSize(nullptr, 0);
    if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(size_)) != 0) return nullptr;
    PyObject* done = bytes_;
    bytes_ = nullptr;
    return done;
  }

 private:
  PyObject* bytes_ = nullptr;
  size_t size_ = 0;
};

// ---- Compressor ----------------------------------------------------------------------------

struct Compressor {
  // PyType_GenericNew zero-fills the object and runs no C++ constructor: the pointers start null
  // and flushed false, and Ready takes a null writer as a missing or failed __init__.
  PyObject_HEAD
  quen_encoder* encoder;
  quen_writer* writer;
  ObjectLock* lock;
  bool flushed;
};

int CompressorInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  Compressor* c = reinterpret_cast<Compressor*>(self);
  static const char* keywords[] = {"block_size", "threads", "name", nullptr};
  CodingArgs coding;
  PyObject* threads = Py_None;
  std::string name = "data";
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$O&OO&:Compressor",
                                   const_cast<char**>(keywords), ConvertBlockSize,
                                   &coding.blockSize, &threads, ConvertName, &name) ||
      !ConvertThreads(threads, &coding.threads)) {
    return -1;
  }
  // Python code may call __init__ again; going on would lose the encoder and writer of the archive
  // already begun.
  if (c->encoder != nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "Compressor is already initialised");
    return -1;
  }
  // nothrow gives null when memory runs out; a C++ exception must not pass through the
  // interpreter's C frames.
  c->lock = new (std::nothrow) ObjectLock;
  c->encoder = quen_encoder_create(nullptr);
  if (c->lock == nullptr || !c->lock->ok() || c->encoder == nullptr) {
    PyErr_NoMemory();
    return -1;
  }
  if (!Configure(c->encoder, coding)) return -1;
  c->writer = quen_writer_create(c->encoder, 1);
  if (c->writer == nullptr) {
    PyErr_NoMemory();
    return -1;
  }
  int r = quen_writer_add_file(c->writer, name.c_str());
  if (r != QUEN_OK) {
    RaiseEncoder(r, c->encoder);
    return -1;
  }
  return 0;
}

void CompressorDealloc(PyObject* self) {
  Compressor* c = reinterpret_cast<Compressor*>(self);
  // The writer was made on the encoder, so it goes first.
  quen_writer_free(c->writer);
  quen_encoder_free(c->encoder);
  delete c->lock;
  Py_TYPE(self)->tp_free(self);
}

bool Ready(Compressor* c) {
  if (c->writer == nullptr) {
    PyErr_SetString(PyExc_ValueError, "Compressor is not initialised");
    return false;
  }
  if (c->flushed) {
    PyErr_SetString(PyExc_ValueError, "Compressor has been flushed");
    return false;
  }
  return true;
}

// Pushes in (end: QUEN_CONTINUE or QUEN_END) until the library took it all (or ended the
// entry); then, at the end, the rest of the archive.
PyObject* Push(Compressor* c, quen_in_buffer in, int end) {
  BytesOut out;
  int r;
  do {
    // Half of the input still to take plus 64 KiB: 1000000 bytes left ask for 565536, and a flush,
    // with no input, for 65536. A wrong guess costs only another round of the loop.
    if (!out.Grow(std::max<size_t>(in.size - in.pos, 1) / 2 + 65536)) return nullptr;
    quen_out_buffer room = out.Room(out.Capacity());
    // No other thread can reach the bytes object yet, and the caller's ObjectLock keeps them off
    // the writer, so both may be used without the GIL.
    Py_BEGIN_ALLOW_THREADS
    do {
      // With QUEN_CONTINUE, QUEN_OK ends both loops: the input is taken. With QUEN_END it means
      // the entry has not ended yet, so the call is repeated into the same room.
      r = quen_writer_write(c->writer, &room, &in, end);
    } while (r == QUEN_OK && end == QUEN_END);
    Py_END_ALLOW_THREADS
    out.Took(room);
  } while (r == QUEN_NEED_OUTPUT);
  if (r == QUEN_STREAM_END) {
    do {
      if (!out.Grow(64)) return nullptr;
      quen_out_buffer room = out.Room(out.Capacity());
      r = quen_writer_finish(c->writer, &room);
      out.Took(room);
    } while (r == QUEN_NEED_OUTPUT);
    if (r == QUEN_STREAM_END) r = QUEN_OK;
  }
  if (r != QUEN_OK) return RaiseEncoder(r, c->encoder);
  return out.Finish();
}

PyObject* CompressorCompress(PyObject* self, PyObject* arg) {
  Compressor* c = reinterpret_cast<Compressor*>(self);
  Py_buffer data;
  // The view stays held while Push runs without the GIL, so that an object such as a bytearray
  // cannot be resized meanwhile.
  if (PyObject_GetBuffer(arg, &data, PyBUF_SIMPLE) != 0) return nullptr;
  PyObject* result = nullptr;
  // Tested before the lock is touched, as __init__ may have ended before making one. Ready is
  // called here only to set its exception.
  if (c->writer == nullptr) {
    Ready(c);
  } else {
    Held held(*c->lock);
    // Asked under the lock, because another thread may have flushed while this one waited for it.
    if (Ready(c)) {
      result = Push(c, quen_in_buffer{data.buf, static_cast<size_t>(data.len), 0}, QUEN_CONTINUE);
    }
  }
  PyBuffer_Release(&data);
  return result;
}

PyObject* CompressorFlush(PyObject* self, PyObject*) {
  Compressor* c = reinterpret_cast<Compressor*>(self);
  if (c->writer == nullptr) {
    Ready(c);
    return nullptr;
  }
  Held held(*c->lock);
  if (!Ready(c)) return nullptr;
  // Set before Push, so that after a failed flush too the object refuses further calls.
  c->flushed = true;
  return Push(c, quen_in_buffer{nullptr, 0, 0}, QUEN_END);
}

PyMethodDef compressorMethods[] = {
    {"compress", CompressorCompress, METH_O,
     PyDoc_STR("compress(data)\n--\n\nAdds data; returns the archive bytes ready so far "
               "(blocks are coded once full).")},
    {"flush", CompressorFlush, METH_NOARGS,
     PyDoc_STR("flush()\n--\n\nEnds the entry and the archive; returns the rest of its "
               "bytes. The compressor takes nothing more after it.")},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot compressorSlots[] = {{Py_tp_init, reinterpret_cast<void*>(CompressorInit)},
                                 {Py_tp_dealloc, reinterpret_cast<void*>(CompressorDealloc)},
                                 {Py_tp_methods, compressorMethods},
                                 {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
                                 {Py_tp_doc, const_cast<char*>(PyDoc_STR(
                                      "Compressor(*, block_size=4194304, threads=None, "
                                      "name='data')\n--\n\nWrites an archive of one entry "
                                      "piece by piece, as bz2.BZ2Compressor does."))},
                                 {0, nullptr}};

PyType_Spec compressorSpec = {"quen.Compressor", sizeof(Compressor), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, compressorSlots};

}  // namespace

bool AddCompressorType(PyObject* module) {
  return AddType(module, &compressorSpec, "Compressor");
}

}  // namespace pyquen
