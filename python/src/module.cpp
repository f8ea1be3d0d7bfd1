// SPDX-License-Identifier: MIT
// The extension module quen._quen: its exceptions, the argument checks, and the one-shot calls
// compress() and decompress(), which code a whole buffer with the GIL released through the
// library's pulled archive calls (and so on its worker threads), their callbacks reading and
// writing plain memory only. Relies on Python's C API and quen.h.
#include "common.h"

#include <algorithm>
#include <new>

namespace pyquen {

Exceptions exceptions;

std::string FailureMessage(int code, const quen_error_detail* detail) {
  std::string message = quen_error_message(code);
  if (detail == nullptr) return message;
  // Damage is added only for these two codes and only when some was found, the broken condition
  // only for an internal error. Other codes keep the library's bare phrase.
  if ((code == QUEN_ERROR_DAMAGED || code == QUEN_ERROR_TRUNCATED) &&
      detail->damage != QUEN_DAMAGE_NONE) {
    message += std::string(": ") + quen_damage_message(detail->damage);
  } else if (code == QUEN_ERROR_INTERNAL && detail->condition != nullptr) {
    message += std::string(": ") + detail->condition + " in " + detail->function + " (" +
               detail->file + ":" + std::to_string(detail->line) + ")";
  }
  return message;
}

std::string FailureMessageOnThread(int code, bool known, const quen_error_detail& detail) noexcept {
  // The function is noexcept, so an exception leaving it would end the process; the empty string
  // of the handler needs no memory.
  try {
    return FailureMessage(code, known ? &detail : nullptr);
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

PyObject* RaiseCode(int code, const std::string& message) {
  // Codes without a case below keep this base type, so an unlisted code still raises quen.Error.
  PyObject* type = exceptions.error;
  switch (code) {
    case QUEN_ERROR_MEMORY:
      // The message is dropped here: PyErr_NoMemory raises Python's own MemoryError.
      return PyErr_NoMemory();
    case QUEN_ERROR_PARAMETER:
    case QUEN_ERROR_NAME_TOO_LONG:
      type = PyExc_ValueError;
      break;
    case QUEN_ERROR_SIGNATURE:
      type = exceptions.notArchive;
      break;
    case QUEN_ERROR_DAMAGED:
    case QUEN_ERROR_BLOCK_SIZE:
      type = exceptions.damaged;
      break;
    case QUEN_ERROR_TRUNCATED:
    case QUEN_ERROR_INCOMPLETE:
    case QUEN_ERROR_NAME_UNENDED:
      type = exceptions.truncated;
      break;
    case QUEN_ERROR_MEMORY_LIMIT:
      type = exceptions.memoryLimit;
      break;
    case QUEN_ERROR_TRAILING_BYTES:
      type = exceptions.trailing;
      break;
  }
  PyErr_SetString(type, message.c_str());
  return nullptr;
}

PyObject* RaiseEncoder(int code, const quen_encoder* encoder) {
  quen_error_detail detail;
  // detail is uninitialised until the call fills it, so known must guard its use; without it the
  // message is the phrase for the code alone.
  bool known = encoder != nullptr && quen_encoder_error_detail(encoder, &detail) == QUEN_OK;
  return RaiseCode(code, FailureMessage(code, known ? &detail : nullptr));
}

PyObject* RaiseDecoder(int code, const quen_decoder* decoder) {
  quen_error_detail detail;
  bool known = decoder != nullptr && quen_decoder_error_detail(decoder, &detail) == QUEN_OK;
  return RaiseCode(code, FailureMessage(code, known ? &detail : nullptr));
}

namespace {

// An int argument within [low, high]; false with TypeError or ValueError set.
bool IntInRange(PyObject* value, const char* what, unsigned long long low,
                unsigned long long high, unsigned long long* out) {
  // bool is a subclass of int and would pass as 0 or 1, so it is refused by name. Other types with
  // __index__ are taken.
  if (!PyIndex_Check(value) || PyBool_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be an int, not %.100s", what, Py_TYPE(value)->tp_name);
    return false;
  }
  PyObject* number = PyNumber_Index(value);
  if (number == nullptr) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(number, &overflow);
  Py_DECREF(number);
  // -1 is also a proper value, so only a pending exception makes it a failure. On overflow the
  // call returns -1 with no exception, and the range test below reports it.
  if (v == -1 && PyErr_Occurred()) return false;
  // v < 0 is tested before the casts, since -1 cast to unsigned would be the largest value. An int
  // of 2**64 sets overflow and ends in the same ValueError.
  if (overflow != 0 || v < 0 || static_cast<unsigned long long>(v) < low ||
      static_cast<unsigned long long>(v) > high) {
    PyErr_Format(PyExc_ValueError, "%s must be from %llu to %llu", what, low, high);
    return false;
  }
  *out = static_cast<unsigned long long>(v);
  return true;
}

}  // namespace

int ConvertBlockSize(PyObject* value, void* into) {
  unsigned long long v;
  // The range is checked at full width before the cast to 32 bits, so a large int is refused
  // instead of being cut to a small one.
  if (!IntInRange(value, "block_size", QUEN_MIN_BLOCK_SIZE, QUEN_MAX_BLOCK_SIZE, &v)) return 0;
  *static_cast<uint32_t*>(into) = static_cast<uint32_t>(v);
  return 1;
}

int ConvertThreads(PyObject* value, void* into) {
  unsigned long long v;
  if (value == Py_None) {
    // The marker for None is the largest uint64_t, far above QUEN_MAX_THREADS, so no number a
    // caller passes can be mistaken for it.
    v = kDefaultThreads;
  } else if (!IntInRange(value, "threads", 0, QUEN_MAX_THREADS, &v)) {
    return 0;
  }
  *static_cast<uint64_t*>(into) = v;
  return 1;
}

int ConvertMemoryLimit(PyObject* value, void* into) {
  unsigned long long v = 0;
  // 0 stands for no limit inside CodingArgs, so a caller's 0 is refused rather than read as
  // unlimited. The upper bound, 2**63 - 1, is the most that IntInRange can read.
  if (value != Py_None && !IntInRange(value, "memlimit", 1, ~0ull >> 1, &v)) return 0;
  *static_cast<uint64_t*>(into) = v;
  return 1;
}

int ConvertName(PyObject* value, void* into) {
  PyObject* encoded = nullptr;
  if (PyBytes_Check(value)) {
    // A new reference, so that both branches own encoded and the one Py_DECREF at the end fits
    // both.
    encoded = Py_NewRef(value);
  } else if (PyUnicode_Check(value)) {
    encoded = PyUnicode_EncodeFSDefault(value);
    if (encoded == nullptr) return 0;
  } else {
    PyErr_Format(PyExc_TypeError, "name must be str or bytes, not %.100s",
                 Py_TYPE(value)->tp_name);
    return 0;
  }
  const char* bytes = PyBytes_AS_STRING(encoded);
  const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(encoded));
  int ok = 0;
  // The name is later passed on through c_str(), which would end at a zero byte and store a
  // shortened name.
  if (std::memchr(bytes, 0, size) != nullptr) {
    PyErr_SetString(PyExc_ValueError, "name holds a zero byte");
  } else if (size > QUEN_MAX_NAME_LENGTH) {
    PyErr_Format(PyExc_ValueError, "name longer than %u bytes", QUEN_MAX_NAME_LENGTH);
  } else {
    static_cast<std::string*>(into)->assign(bytes, size);
    ok = 1;
  }
  Py_DECREF(encoded);
  return ok;
}

uint64_t DefaultPackThreads(uint32_t blockSize) {
  const uint32_t processors = quen_threads_default();
  // One worker would only stand in for the caller's thread, so a single processor, or an unknown
  // count (0), gives none.
  if (processors <= 1) return 0;
  const uint64_t available = quen_memory_available();
  uint64_t threads = processors;
  if (available > 0) {
    // Takes off one worker at a time until the encoder's need fits in half the memory available.
    // With 8 processors and room for 5 workers it stops at 5; when not even 2 fit it stops at 1,
    // which the return turns into 0. If the available memory is unknown (0), the processor count
    // stands.
    while (threads > 1 && quen_encoder_memory_threads(blockSize, static_cast<unsigned>(threads)) >
                              available / 2) {
      --threads;
    }
  }
  return threads > 1 ? threads : 0;
}

uint64_t DefaultUnpackThreads() {
  const uint32_t processors = quen_threads_default();
  return processors > 1 ? processors : 0;
}

bool Configure(quen_encoder* encoder, const CodingArgs& args) {
  // Only the marker is resolved; a caller's 0 goes through as 0 and means no workers.
  const uint64_t threads =
      args.threads == kDefaultThreads ? DefaultPackThreads(args.blockSize) : args.threads;
  int r = quen_encoder_set_param(encoder, QUEN_PARAM_BLOCK_SIZE, args.blockSize);
  // Each step runs only if those before it succeeded, so r keeps the first failure and the
  // exception tells of that one.
  if (r == QUEN_OK) r = quen_encoder_set_param(encoder, QUEN_PARAM_THREADS, threads);
  if (r == QUEN_OK) r = quen_encoder_set_param(encoder, QUEN_PARAM_MEMORY_LIMIT, args.memoryLimit);
  if (r != QUEN_OK) RaiseEncoder(r, encoder);
  return r == QUEN_OK;
}

bool Configure(quen_decoder* decoder, const CodingArgs& args) {
  const uint64_t threads =
      args.threads == kDefaultThreads ? DefaultUnpackThreads() : args.threads;
  int r = quen_decoder_set_param(decoder, QUEN_PARAM_THREADS, threads);
  if (r == QUEN_OK) r = quen_decoder_set_param(decoder, QUEN_PARAM_MEMORY_LIMIT, args.memoryLimit);
  if (r != QUEN_OK) RaiseDecoder(r, decoder);
  return r == QUEN_OK;
}

bool AddType(PyObject* module, PyType_Spec* description, const char* name) {
  PyObject* type = PyType_FromSpec(description);
  if (type == nullptr) return false;
  int r = PyModule_AddObjectRef(module, name, type);
  // PyModule_AddObjectRef takes its own reference whether or not it succeeds in adding, so the one
  // from PyType_FromSpec is always dropped here.
  Py_DECREF(type);
  return r == 0;
}

bool StartCodingThread(void* (*fn)(void*), void* arg, pthread_t* thread) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // 8 MiB, twice what the library asks for. If the size is refused no thread is created, and after
  // false *thread must not be joined.
  bool started = pthread_attr_setstacksize(&attr, size_t{8} << 20) == 0 &&
                 pthread_create(thread, &attr, fn, arg) == 0;
  // The attributes are read only while the thread is created, so they can go although it is
  // running.
  pthread_attr_destroy(&attr);
  return started;
}

namespace {

// ---- compress() ----------------------------------------------------------------------------

// The one file of compress(): the caller's buffer under its name.
struct BufferFile {
  const uint8_t* data;
  size_t size;
  size_t pos;
  const char* name;
  bool given;
};

// Returns 1 for a file and 0 for no more. The given flag makes the first call yield the buffer and
// later ones end the archive; without it the same entry would come again and again.
int NextBuffer(void* opaque, int*) {
  BufferFile& f = *static_cast<BufferFile*>(opaque);
  if (f.given) return 0;
  f.given = true;
  return 1;
}

size_t ReadBuffer(void* opaque, void* dst, size_t capacity, int*) {
  BufferFile& f = *static_cast<BufferFile*>(opaque);
  // Bounded by what is left, so once pos reaches size each call returns 0, which marks the end of
  // the file. With 100 bytes and a capacity of 64 the calls give 64, 36 and 0.
  size_t n = std::min(capacity, f.size - f.pos);
  std::memcpy(dst, f.data + f.pos, n);
  f.pos += n;
  return n;
}

const char* BeginBuffer(void* opaque, unsigned) { return static_cast<BufferFile*>(opaque)->name; }
int EndBuffer(void*, unsigned) { return 1; }

PyObject* Compress(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"data", "block_size", "threads", "name", nullptr};
  Py_buffer data;
  CodingArgs coding;
  PyObject* threads = Py_None;
  std::string name = "data";
  // When a later argument fails to convert, the parser itself releases the view it took for y*, so
  // the plain return is right here. From then on each way out must go through done. threads is
  // parsed as a plain object and converted afterwards.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|$O&OO&:compress",
                                   const_cast<char**>(keywords), &data, ConvertBlockSize,
                                   &coding.blockSize, &threads, ConvertName, &name)) {
    return nullptr;
  }
  PyObject* result = nullptr;
  quen_encoder* encoder = nullptr;
  quen_writer* writer = nullptr;
  // The variables used at done are declared above this first goto, since C++ forbids a jump past
  // an initialisation.
  if (!ConvertThreads(threads, &coding.threads)) goto done;
  if (coding.threads == kDefaultThreads) {
    // Workers beyond the data's blocks would only be started and stopped.
    const uint64_t blocks = (static_cast<uint64_t>(data.len) + coding.blockSize - 1) / coding.blockSize;
    // Rounded up: 10000000 bytes in blocks of 4194304 make 3 blocks, so at most 3 workers. Data of
    // one block or none gets no workers and is coded on the caller's thread. A number given by the
    // caller is not cut.
    coding.threads = std::min(DefaultPackThreads(coding.blockSize), blocks > 1 ? blocks : 0);
  }
  encoder = quen_encoder_create(nullptr);
  if (encoder == nullptr) {
    PyErr_NoMemory();
    goto done;
  }
  if (!Configure(encoder, coding)) goto done;
  writer = quen_writer_create(encoder, 1);
  if (writer == nullptr) {
    PyErr_NoMemory();
    goto done;
  }
  {
    // file points into data's view and into name, both of which outlive the pack call. The braces
    // end these variables' scope before done, so that the gotos above do not jump into it.
    BufferFile file{static_cast<const uint8_t*>(data.buf), static_cast<size_t>(data.len), 0,
                    name.c_str(), false};
    const quen_source source{NextBuffer, ReadBuffer, BeginBuffer, EndBuffer, &file};
    ByteBuffer out;
    int r;
    // From here to the end of the block no Python object may be touched. The callbacks use the
    // held view and malloc's memory only.
    Py_BEGIN_ALLOW_THREADS
    out.Reserve(file.size / 3 + 64);
    // Reserve's result is not looked at, because failed remembers it. For 3000000 bytes it is
    // asked for 1000064 and doubles up from 65536 to 1048576.
    r = quen_writer_pack(writer, &source, ByteBuffer::Write, &out);
    Py_END_ALLOW_THREADS
    if (out.failed) {
      // Tested before r: a failed Write stops the pack with an error code of the library's, which
      // would hide that memory ran out.
      PyErr_NoMemory();
    } else if (r != QUEN_STREAM_END) {
      RaiseEncoder(r, encoder);
    } else {
      result = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.bytes),
                                         static_cast<Py_ssize_t>(out.size));
    }
  }
done:
  quen_writer_free(writer);
  quen_encoder_free(encoder);
  PyBuffer_Release(&data);
  return result;
}

// ---- decompress() --------------------------------------------------------------------------

// The input of one archive of decompress(): the caller's bytes from where it starts.
struct BufferInput {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

size_t PullBuffer(void* opaque, void* dst, size_t capacity) {
  BufferInput& in = *static_cast<BufferInput*>(opaque);
  // Returns 0 once the bytes are used up, which the reader sees as the end of the input. pos tells
  // what was handed over, not how far the archive reaches.
  size_t n = std::min(capacity, in.size - in.pos);
  std::memcpy(dst, in.data + in.pos, n);
  in.pos += n;
  return n;
}

bool StartsArchive(const uint8_t* bytes, size_t size) { return quen_is_archive(bytes, size) != 0; }

// Decoded bytes written straight into the storage of a bytes object made beforehand, at a size
// guessed from the archive's (pages never written cost nothing), so that no copy of the whole
// output is needed at the end; what does not fit goes to a ByteBuffer. The callbacks see plain
// memory only: the object's header is touched again only with the GIL, after the call.
struct DirectOutput {
  char* dst;
  size_t capacity;
  size_t size;
  ByteBuffer spill;

  static int Write(void* opaque, const void* src, size_t n) {
    DirectOutput& o = *static_cast<DirectOutput*>(opaque);
    // Fills the object first and spills the rest. With 576 bytes free and n 1000, 576 go to dst
    // and 424 to spill; from then on fits is 0 and all goes to spill, so the order of the bytes is
    // kept.
    size_t fits = std::min(n, o.capacity - o.size);
    std::memcpy(o.dst + o.size, src, fits);
    o.size += fits;
    return fits == n || o.spill.Append(static_cast<const uint8_t*>(src) + fits, n - fits) ? 0 : 1;
  }
};

// A bytes object of about 8 times the archive's size (at least 1 MiB), or smaller when the
// system refuses so much; null with no exception set only when even 1 MiB is refused.
PyObject* GuessedOutput(size_t archiveSize) {
  // The cap keeps the product within Py_ssize_t: at most (2**60 - 1) * 8, which is below 2**63.
  size_t size = archiveSize > (~size_t{0} >> 4) ? (~size_t{0} >> 4) : archiveSize * 8;
  if (size < (size_t{1} << 20)) size = size_t{1} << 20;
  // Each refusal clears the MemoryError and tries a quarter: 80000000, 20000000, 5000000, 1250000,
  // 312500. The first size at or below 1 MiB is the last try, whatever comes of it.
  for (;; size /= 4) {
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (bytes != nullptr || size <= (size_t{1} << 20)) return bytes;
    PyErr_Clear();
  }
}

// Gives the object the decoded length, the spilled bytes appended; null with an exception set.
PyObject* FinishOutput(PyObject* bytes, DirectOutput& out) {
  const size_t total = out.size + out.spill.size;
  // Takes over the caller's reference: on failure the resize has already released the object, so
  // the caller must not. It may also move the object, so out.dst is no longer used and the address
  // is taken anew.
  if (_PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(total)) != 0) return nullptr;
  // The spill is non-empty only when the object was filled to its capacity, so its bytes belong
  // right at out.size.
  if (out.spill.size > 0) std::memcpy(PyBytes_AS_STRING(bytes) + out.size, out.spill.bytes, out.spill.size);
  return bytes;
}

// Decodes every archive of data[0..size-1] into out, without the GIL. Returns QUEN_STREAM_END,
// or the error that ended it. Bytes after a complete archive that are no archive are ignored
// (as bz2 and lzma ignore what follows their last stream); an archive that starts there is read.
int DecodeArchives(quen_decoder* decoder, const uint8_t* data, size_t size, DirectOutput& out) {
  size_t start = 0;
  for (;;) {
    // A new reader for each archive on the one decoder, which keeps its parameters and the detail
    // of an error after the reader is freed.
    quen_reader* reader = quen_reader_create(decoder);
    if (reader == nullptr) return QUEN_ERROR_MEMORY;
    BufferInput in{data + start, size - start, 0};
    int r = quen_reader_set_source(reader, PullBuffer, &in);
    // Runs until an entry or its data gives something other than QUEN_OK: QUEN_STREAM_END after
    // the last entry, or an error.
    while (r == QUEN_OK) {
      quen_entry entry;
      r = quen_reader_pull_entry(reader, &entry);
      // An entry with marker 0xFF adds nothing to the output; its data is not pulled and the loop
      // goes on to the next entry.
      if (r == QUEN_OK && entry.marker != 0xFF) {
        r = quen_reader_pull_data(reader, DirectOutput::Write, &out, 0);
        // The end of one entry's data is not the end of the archive, so it is turned back into
        // QUEN_OK to go on with the next entry.
        if (r == QUEN_STREAM_END) r = QUEN_OK;
      }
    }
    uint64_t next = 0;
    // Must be asked before the reader is freed. in.pos would not do, as the reader may have pulled
    // bytes beyond the archive's end.
    quen_reader_position(reader, nullptr, &next);
    quen_reader_free(reader);
    if (r == QUEN_ERROR_STOPPED) return QUEN_ERROR_MEMORY;  // only the output's growth stops
    // An archive that ends with the data gives QUEN_STREAM_END and returns here, as do true
    // errors; only bytes left over lead on.
    if (r != QUEN_ERROR_TRAILING_BYTES) return r;
    // next counts from the start of this archive, hence the sum. If the first archive takes 400 of
    // 1000 bytes, start becomes 400 and the second reader gets the other 600.
    start += static_cast<size_t>(next);
    if (!StartsArchive(data + start, size - start)) return QUEN_STREAM_END;
  }
}

PyObject* Decompress(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"data", "memlimit", "threads", nullptr};
  Py_buffer data;
  CodingArgs coding;
  PyObject* threads = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|$O&O:decompress",
                                   const_cast<char**>(keywords), &data, ConvertMemoryLimit,
                                   &coding.memoryLimit, &threads)) {
    return nullptr;
  }
  PyObject* result = nullptr;
  quen_decoder* decoder = nullptr;
  if (!ConvertThreads(threads, &coding.threads)) goto done;
  decoder = quen_decoder_create(nullptr);
  if (decoder == nullptr) {
    PyErr_NoMemory();
    goto done;
  }
  if (!Configure(decoder, coding)) goto done;
  {
    // Owned by this block until FinishOutput takes it over, so both error branches below must
    // release it themselves.
    PyObject* bytes = GuessedOutput(static_cast<size_t>(data.len));
    if (bytes == nullptr) {
      PyErr_NoMemory();
      goto done;
    }
    DirectOutput out{PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)), 0, {}};
    int r;
    Py_BEGIN_ALLOW_THREADS
    r = DecodeArchives(decoder, static_cast<const uint8_t*>(data.buf),
                       static_cast<size_t>(data.len), out);
    Py_END_ALLOW_THREADS
    if (out.spill.failed || r == QUEN_ERROR_MEMORY) {
      Py_DECREF(bytes);
      PyErr_NoMemory();
    } else if (r != QUEN_STREAM_END) {
      Py_DECREF(bytes);
      RaiseDecoder(r, decoder);
    } else {
      result = FinishOutput(bytes, out);
    }
  }
done:
  quen_decoder_free(decoder);
  PyBuffer_Release(&data);
  return result;
}

PyObject* DefaultThreadsCall(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLong(quen_threads_default());
}

PyObject* IsArchive(PyObject*, PyObject* arg) {
  Py_buffer data;
  if (PyObject_GetBuffer(arg, &data, PyBUF_SIMPLE) != 0) return nullptr;
  // The length goes along with the pointer, so data shorter than a signature can be judged without
  // reading past its end.
  int yes = quen_is_archive(data.buf, static_cast<size_t>(data.len));
  PyBuffer_Release(&data);
  return PyBool_FromLong(yes);
}

// Functions with keywords take three parameters, not the two of PyCFunction. METH_KEYWORDS makes
// Python pass the third, and the step through void (*)() keeps compilers from warning about the
// cast.
PyMethodDef methods[] = {
    {"compress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Compress)),
     METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("compress(data, *, block_size=4194304, threads=None, name='data')\n--\n\n"
               "Returns an archive of one entry, data stored under name (str or bytes): the "
               "bytes the quen program writes for that content, name and block size. threads: "
               "worker threads (None: one per processor; 0: the caller's thread alone).")},
    {"decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Decompress)),
     METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("decompress(data, *, memlimit=None, threads=None)\n--\n\n"
               "Returns the stored entries of the archive in data, one after another, and of "
               "archives that follow it; bytes after an archive that are no archive are "
               "ignored. memlimit: bytes the decoder may hold (a larger block size raises "
               "MemoryLimitError).")},
    {"threads_default", DefaultThreadsCall, METH_NOARGS,
     PyDoc_STR("threads_default()\n--\n\nThe processors this process may run on, as the "
               "library counts them (0: unknown).")},
    {"is_archive", IsArchive, METH_O,
     PyDoc_STR("is_archive(data)\n--\n\nWhether data starts with the archive signature.")},
    {nullptr, nullptr, 0, nullptr}};

// -1 says that the module keeps its state in globals (exceptions), so it cannot be loaded
// separately for each sub-interpreter.
PyModuleDef moduleDef = {PyModuleDef_HEAD_INIT, "quen._quen",
                         "The C part of the quen package (use the quen package).", -1, methods,
                         nullptr, nullptr, nullptr, nullptr};

PyObject* NewError(PyObject* module, const char* name, PyObject* bases) {
  // PyErr_NewException needs a dotted name and takes the part before the last dot as __module__,
  // so tracebacks show quen.Error and not quen._quen.Error.
  std::string full = std::string("quen.") + name;
  PyObject* type = PyErr_NewException(full.c_str(), bases, nullptr);
  if (type == nullptr) return nullptr;
  if (PyModule_AddObjectRef(module, name, type) != 0) {
    Py_DECREF(type);
    return nullptr;
  }
  // The module holds its own reference; this one goes to exceptions and is kept, so raising still
  // works if someone deletes the attribute from the module.
  return type;
}

bool AddErrors(PyObject* module) {
  Exceptions& e = exceptions;
  // The base must exist before the types built on it. With null bases it derives from Exception
  // itself.
  if ((e.error = NewError(module, "Error", nullptr)) == nullptr) return false;
  if ((e.notArchive = NewError(module, "NotAnArchiveError", e.error)) == nullptr) return false;
  if ((e.damaged = NewError(module, "DamagedError", e.error)) == nullptr) return false;
  // Two bases: a handler for DamagedError catches truncated input as well, and so does code that
  // expects EOFError.
  PyObject* bases = PyTuple_Pack(2, e.damaged, PyExc_EOFError);
  if (bases == nullptr) return false;
  e.truncated = NewError(module, "TruncatedError", bases);
  // The new type keeps its own reference to the tuple, so this one is dropped before the result is
  // tested, on success and failure alike.
  Py_DECREF(bases);
  if (e.truncated == nullptr) return false;
  if ((e.memoryLimit = NewError(module, "MemoryLimitError", e.error)) == nullptr) return false;
  if ((e.trailing = NewError(module, "TrailingDataError", e.error)) == nullptr) return false;
  return true;
}

}  // namespace
}  // namespace pyquen

PyMODINIT_FUNC PyInit__quen(void) {
  using namespace pyquen;
  PyObject* module = PyModule_Create(&moduleDef);
  if (module == nullptr) return nullptr;
  // The chain stops at the first failure, whose exception is left set for the import to report.
  bool ok = AddErrors(module) &&
            PyModule_AddStringConstant(module, "LIBRARY_VERSION", quen_version_string()) == 0 &&
            PyModule_AddIntConstant(module, "LIBRARY_VERSION_NUMBER",
                                    static_cast<long>(quen_version_number())) == 0 &&
            PyModule_AddStringConstant(module, "VERSION", QUEN_VERSION_STRING) == 0 &&
            PyModule_AddIntConstant(module, "DEFAULT_BLOCK_SIZE", QUEN_DEFAULT_BLOCK_SIZE) == 0 &&
            PyModule_AddIntConstant(module, "MAX_BLOCK_SIZE", QUEN_MAX_BLOCK_SIZE) == 0 &&
            PyModule_AddIntConstant(module, "MAX_NAME_LENGTH", QUEN_MAX_NAME_LENGTH) == 0 &&
            PyModule_AddIntConstant(module, "MAX_ENTRIES", QUEN_MAX_ENTRIES) == 0 &&
            PyModule_AddIntConstant(module, "MAX_THREADS", QUEN_MAX_THREADS) == 0 &&
            AddPackerType(module) && AddUnpackerTypes(module);
  if (!ok) {
    // Releases the half-filled module; returning null with the exception set makes the import
    // fail.
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
