// SPDX-License-Identifier: MIT
// Packing one input into an archive of one entry through the library's archive writer and its
// pulled source (quen_writer_pack), so that blocks are sorted on the workers while the next are
// read. The entry is the input's base name, or "data" for standard input, so that
// `quenz -k -b SIZE f` writes the bytes of `quen e -bSIZE f.qn f`. Relies on quen.h, the ends
// of files.h, the progress line and the messages.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files.h"
#include "jobs.h"
#include "names.h"
#include "progress.h"
#include "quen.h"
#include "report.h"
#include "thread_budget.h"

namespace {

quen_encoder* encoder = nullptr;  // the run's encoder, sized for the last block size
uint32_t encoderBlockSize = 0;

// The one file of the archive: the input, read a block at a time.
struct PackSource {
  Input* in;
  const char* name;
  bool given = false;
};

int NextInput(void* opaque, int* atItsTurn) {
  PackSource& source = *static_cast<PackSource*>(opaque);
  if (source.given) return 0;
  source.given = true;
  *atItsTurn = !S_ISREG(source.in->info.st_mode);
  return 1;
}

// What the input has (the library reads on until its block is full).
size_t ReadInput(void* opaque, void* dst, size_t capacity, int* last) {
  Input* in = static_cast<PackSource*>(opaque)->in;
  size_t n = ReadSome(in, dst, capacity);
  *last = in->error != 0;
  return n;
}

const char* BeginInput(void* opaque, unsigned) { return static_cast<PackSource*>(opaque)->name; }

int EndInput(void*, unsigned) { return 1; }

// The encoder for the block size with the run's workers, as far as memory allows.
bool PrepareEncoder(uint32_t blockSize) {
  if (encoder != nullptr && encoderBlockSize == blockSize) return true;
  quen_encoder_free(encoder);
  encoder = quen_encoder_create(nullptr);
  encoderBlockSize = blockSize;
  if (encoder == nullptr) return false;
  const size_t alone = quen_encoder_memory_threads(blockSize, 0);
  const size_t worker = quen_encoder_memory_threads(blockSize, 1) - alone;
  const int32_t threads = ThreadsWithinMemory(RunThreads(), alone, worker);
  quen_encoder_set_param(encoder, QUEN_PARAM_BLOCK_SIZE, blockSize);
  quen_encoder_set_param(encoder, QUEN_PARAM_THREADS, WorkerThreads(threads));
  quen_encoder_set_progress_bytes(encoder, ReportProgressBytes, nullptr);
  return quen_encoder_prepare(encoder) == QUEN_OK;
}

// The stored name: the last component of path, or "data" for standard input ("").
std::string EntryName(const std::string& path) {
  if (path.empty()) return kStandardInputName;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void PackJob(const Options& options, const std::string& path) {
  Input in;
  if (!OpenInput(path, &in)) return;
  std::string name = EntryName(in.path);
  if (name.size() > QUEN_MAX_NAME_LENGTH) {
    Fail(in.shown, "name longer than 198 bytes, not packed");
    CloseInput(&in);
    return;
  }
  Output out;
  bool opened = in.standard || options.toStdout
                    ? OpenStandardOutput(true, options.force, &out)
                    : OpenOutputFile(in.path + kSuffix, options.force, &out);
  if (!opened) {
    CloseInput(&in);
    return;
  }
  quen_writer* writer = nullptr;
  if (!PrepareEncoder(options.blockSize) || (writer = quen_writer_create(encoder, 1)) == nullptr) {
    Fail(in.shown, "not enough memory");
    AbandonOutput(&out);
    CloseInput(&in);
    return;
  }
  StartProgress(in.shown, S_ISREG(in.info.st_mode) ? static_cast<uint64_t>(in.info.st_size) : 0,
                true);
  PackSource source{&in, name.c_str()};
  const quen_source pulled{NextInput, ReadInput, BeginInput, EndInput, &source};
  int r = quen_writer_pack(writer, &pulled, WriteOutput, &out);
  quen_writer_free(writer);
  bool complete = r == QUEN_STREAM_END && in.error == 0 && !out.failed;
  FinishProgress(complete);
  if (in.error != 0) {
    Fail(in.shown, std::string("read error: ") + std::strerror(in.error));
  } else if (r != QUEN_STREAM_END && !out.failed) {
    Fail(in.shown, quen_error_message(r));
  }
  if (!complete) {
    AbandonOutput(&out);
    if (out.failed) FailWrite(out);
    CloseInput(&in);
    return;
  }
  const bool remove = options.removeInput && !in.standard && !options.toStdout;
  if (FinishOutput(&out, in, remove) && remove) {
    if (unlink(in.path.c_str()) != 0) {
      Fail(in.shown, std::string("not removed: ") + std::strerror(errno));
    }
  }
  CloseInput(&in);
}

void EndPackJobs() {
  quen_encoder_free(encoder);
  encoder = nullptr;
}
