// SPDX-License-Identifier: MIT
// Reading the archives of one input: unpacking every stored entry's data in order to one output,
// testing it, or listing it in the table of quen l. Archives one after another are read on, as
// gzip reads concatenated members; other bytes after an archive are a warning. The library's
// reader pulls the input through ReadSome and decodes each stream with its walkers
// (quen_reader_pull_data). Relies on quen.h, files.h, the list table, the progress line and the
// messages.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files.h"
#include "jobs.h"
#include "list_table.h"
#include "names.h"
#include "progress.h"
#include "quen.h"
#include "report.h"
#include "thread_budget.h"

namespace {

constexpr size_t kReaderBuffer = 1 << 18;  // the reader's own buffer of the input's bytes
constexpr size_t kHeaderBytes = 9;         // signature and block size

quen_decoder* decoder = nullptr;  // the run's decoder, reset for every archive

// One input's reading: where unpacked bytes go and what the list table adds up.
struct ReadRun {
  const Options& options;
  Input& in;
  Output* out;          // unpacking only
  quen_reader* reader = nullptr;
  unsigned stored = 0;  // stored entries of the current archive
  uint64_t entryBytes = 0;  // bytes of the current entry's data
  uint64_t tableSize = 0, tableStored = 0;
};

enum class ArchiveEnd { kInputEnd, kMore, kFailed };

size_t PullInput(void* opaque, void* dst, size_t capacity) {
  return ReadSome(static_cast<Input*>(opaque), dst, capacity);
}

// Where a stored entry's blocks go: the output when unpacking, else only counted. On a worker
// of the library, one call at a time.
int TakeBlock(void* opaque, const void* bytes, size_t size) {
  ReadRun& run = *static_cast<ReadRun*>(opaque);
  run.entryBytes += size;
  if (run.out != nullptr) return WriteOutput(run.out, bytes, size);
  CountWritten(size);
  return 0;
}

std::string MiB(uint64_t bytes) {
  return std::to_string((bytes + (uint64_t{1} << 20) - 1) >> 20) + " MiB";
}

// The reason a read of the input failed, when it did: the read error over what the library saw.
std::string Reason(const ReadRun& run, int code) {
  if (run.in.error != 0) return std::string("read error: ") + std::strerror(run.in.error);
  if (code == QUEN_ERROR_DAMAGED || code == QUEN_ERROR_TRUNCATED) {
    quen_error_detail detail;
    quen_decoder_error_detail(decoder, &detail);
    std::string text = quen_error_message(code);
    if (detail.damage != QUEN_DAMAGE_NONE && detail.damage != QUEN_DAMAGE_TRUNCATED) {
      text += std::string(": ") + quen_damage_message(detail.damage);
    }
    return text;
  }
  if (code == QUEN_ERROR_INTERNAL) {
    quen_error_detail detail;
    quen_decoder_error_detail(decoder, &detail);
    if (detail.condition != nullptr) {
      return std::string("internal error (a bug): ") + detail.condition + " in " +
             detail.function + " at " + detail.file + ":" + std::to_string(detail.line);
    }
  }
  return quen_error_message(code);
}

// The header: the -M check, the decoder's threads for the block size.
bool StartArchive(ReadRun& run) {
  const uint8_t* head = nullptr;
  size_t got = Peek(&run.in, kHeaderBytes, &head);
  if (got >= kHeaderBytes && run.options.memoryLimit != 0 && quen_is_archive(head, got)) {
    uint32_t blockSize = static_cast<uint32_t>(head[5]) | static_cast<uint32_t>(head[6]) << 8 |
                         static_cast<uint32_t>(head[7]) << 16 |
                         static_cast<uint32_t>(head[8]) << 24;
    // SAFETY: a block size out of range has no memory figure (0); the reader refuses it below.
    size_t need = quen_decoder_memory(blockSize);
    if (need != 0 && need > run.options.memoryLimit) {
      Fail(run.in.shown, "blocks of " + std::to_string(blockSize) + " bytes need " + MiB(need) +
                             " of memory, over the limit of " + MiB(run.options.memoryLimit) +
                             " (-M)");
      return false;
    }
  }
  if (decoder == nullptr) {
    if ((decoder = quen_decoder_create(nullptr)) == nullptr) {
      Fail(run.in.shown, "not enough memory");
      return false;
    }
    quen_decoder_set_progress_bytes(decoder, ReportProgressBytes, nullptr);
  }
  quen_decoder_reset(decoder);
  run.reader = quen_reader_create(decoder);
  if (run.reader == nullptr || quen_reader_set_source(run.reader, PullInput, &run.in) != QUEN_OK) {
    Fail(run.in.shown, "not enough memory");
    return false;
  }
  uint32_t blockSize = 0;
  int r = quen_reader_pull_header(run.reader, &blockSize);
  if (r != QUEN_OK) {
    if (run.in.error != 0) {
      Fail(run.in.shown, Reason(run, r));
    } else if (r == QUEN_ERROR_SIGNATURE) {
      Fail(run.in.shown, "not a quen archive");
    } else if (r == QUEN_ERROR_BLOCK_SIZE) {
      Fail(run.in.shown, "damaged header: the block size is missing or out of range");
    } else {
      Fail(run.in.shown, quen_error_message(r));
    }
    return false;
  }
  // Worker threads walk blocks back while this one decodes the next, as far as memory and -M
  // allow.
  const size_t alone = quen_decoder_memory_threads(blockSize, 0);
  const size_t walker = quen_decoder_memory_threads(blockSize, 1) - alone;
  int32_t threads = ThreadsWithinMemory(RunThreads(), alone + 2 * kReaderBuffer, walker);
  while (threads > 1 && run.options.memoryLimit != 0 &&
         quen_decoder_memory_threads(blockSize, static_cast<unsigned>(WorkerThreads(threads))) >
             run.options.memoryLimit) {
    --threads;
  }
  quen_decoder_set_param(decoder, QUEN_PARAM_THREADS, WorkerThreads(threads));
  if (run.options.mode == Mode::kList) {
    std::printf("%s\n%s\n", ListBlockSizeLine(blockSize).c_str(), ListHeading().c_str());
  }
  return true;
}

// One stored entry's data, to the output or only checked. False after a message.
bool ReadStored(ReadRun& run, const quen_entry& e) {
  ++run.stored;
  if (run.out != nullptr && !run.out->standard && run.stored > 1) {
    Fail(run.in.shown, "holds several stored files: -c writes them all to standard output, "
                       "quen x unpacks them as files");
    return false;
  }
  run.entryBytes = 0;
  NextProgressStream();
  int r = quen_reader_pull_data(run.reader, TakeBlock, &run, 0);
  std::string shown = ListEntryName(e.name, e.name_too_long != 0);
  if (r != QUEN_STREAM_END) {
    if (run.options.mode == Mode::kList) std::printf("%s\n", ListDamagedRow(shown).c_str());
    if (r == QUEN_ERROR_STOPPED && run.out != nullptr && run.out->failed) {
      FailWrite(*run.out);
    } else {
      Fail(run.in.shown, Reason(run, r));
    }
    return false;
  }
  if (run.options.mode == Mode::kList) {
    uint64_t start = 0, next = 0;
    quen_reader_position(run.reader, &start, &next);
    std::printf("%s\n", ListRow(run.entryBytes, next - start, shown).c_str());
    run.tableSize += run.entryBytes;
    run.tableStored += next - start;
  }
  return true;
}

// Why the entries stopped before the archive's end.
std::string EntryFailure(const ReadRun& run, int code, const quen_entry& e) {
  if (run.in.error != 0 || (code != QUEN_ERROR_INCOMPLETE && code != QUEN_ERROR_NAME_UNENDED)) {
    return Reason(run, code);
  }
  if (code == QUEN_ERROR_INCOMPLETE && e.index == 0) {
    return "truncated: the archive ends before its entry count";
  }
  if (code == QUEN_ERROR_INCOMPLETE) {
    return "truncated: the archive ends before entry " + std::to_string(e.index) + " of " +
           std::to_string(e.count);
  }
  return "damaged: the name of entry " + std::to_string(e.index) + " has no end";
}

ArchiveEnd ReadArchive(ReadRun& run) {
  if (!StartArchive(run)) return ArchiveEnd::kFailed;
  run.stored = 0;
  run.tableSize = run.tableStored = 0;
  for (;;) {
    quen_entry e;
    int r = quen_reader_pull_entry(run.reader, &e);
    if (r == QUEN_STREAM_END || r == QUEN_ERROR_TRAILING_BYTES) {
      if (run.options.mode == Mode::kList) {
        std::printf("%s\n", ListRow(run.tableSize, run.tableStored, "total").c_str());
      }
      if (r == QUEN_STREAM_END && run.in.error != 0) {
        // The reader took the failed read for the input's end.
        Fail(run.in.shown, Reason(run, r));
        return ArchiveEnd::kFailed;
      }
      if (r == QUEN_STREAM_END) return ArchiveEnd::kInputEnd;
      // What follows the archive goes back to the input: another archive, or bytes to warn of.
      const void* rest = nullptr;
      size_t restSize = 0;
      quen_reader_unused(run.reader, &rest, &restSize);
      GiveBack(&run.in, rest, restSize);
      return ArchiveEnd::kMore;
    }
    if (r != QUEN_OK) {
      Fail(run.in.shown, EntryFailure(run, r, e));
      return ArchiveEnd::kFailed;
    }
    if (e.marker == 0xFF) {
      Warn(run.in.shown, "entry " + std::to_string(e.index) + " is not stored (0xFF), skipped");
      if (run.options.mode == Mode::kList) {
        std::printf("%s\n", ListNotStoredRow().c_str());
        run.tableStored += 1;
      }
      continue;
    }
    if (!ReadStored(run, e)) return ArchiveEnd::kFailed;
  }
}

// Every archive of the input, one after the other. False after a message.
bool ReadArchives(ReadRun& run) {
  for (bool first = true;; first = false) {
    if (!first) {
      const uint8_t* head = nullptr;
      size_t got = Peek(&run.in, 5, &head);
      if (got == 0 && run.in.error == 0) return true;
      if (!quen_is_archive(head, got)) {
        // Counted a buffer at a time: what follows may be as large as the archive.
        uint64_t extra = 0;
        char buffer[1 << 16];
        for (size_t n; (n = ReadSome(&run.in, buffer, sizeof buffer)) > 0;) extra += n;
        if (run.in.error != 0) {
          Fail(run.in.shown, Reason(run, 0));
          return false;
        }
        Warn(run.in.shown, std::to_string(extra) + " byte" + (extra == 1 ? "" : "s") +
                               " after the archive ignored");
        return true;
      }
    }
    ArchiveEnd end = ReadArchive(run);
    quen_reader_free(run.reader);
    run.reader = nullptr;
    if (end != ArchiveEnd::kMore) return end == ArchiveEnd::kInputEnd;
  }
}

// The unpacked file's name: path without ".qn"; empty when path has no such suffix.
std::string UnpackedName(const std::string& path) {
  size_t length = std::strlen(kSuffix);
  size_t slash = path.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  if (path.size() <= base + length || path.compare(path.size() - length, length, kSuffix) != 0) {
    return std::string();
  }
  return path.substr(0, path.size() - length);
}

}  // namespace

void ReadJob(const Options& options, const std::string& path) {
  Input in;
  if (!OpenInput(path, &in)) return;
  if (in.standard && !options.force && isatty(STDIN_FILENO)) {
    Fail(in.shown, "packed data not read from a terminal (use -f to force)");
    return;
  }
  Output out;
  bool unpacking = options.mode == Mode::kDecompress;
  if (unpacking) {
    bool opened = false;
    if (in.standard || options.toStdout) {
      opened = OpenStandardOutput(false, options.force, &out);
    } else {
      std::string target = UnpackedName(in.path);
      if (target.empty()) {
        Fail(in.shown, std::string("unknown suffix, skipped (not ") + kSuffix + "; -c unpacks it)");
      } else {
        opened = OpenOutputFile(target, options.force, &out);
      }
    }
    if (!opened) {
      CloseInput(&in);
      return;
    }
  }
  StartProgress(in.shown, S_ISREG(in.info.st_mode) ? static_cast<uint64_t>(in.info.st_size) : 0,
                false);
  ReadRun run{options, in, unpacking ? &out : nullptr};
  bool whole = ReadArchives(run);
  if (options.mode == Mode::kList) std::fflush(stdout);
  FinishProgress(whole);
  if (!unpacking) {
    CloseInput(&in);
    return;
  }
  const bool remove = options.removeInput && !in.standard && !options.toStdout;
  if (!whole) {
    AbandonOutput(&out);
  } else if (FinishOutput(&out, in, remove) && remove) {
    if (unlink(in.path.c_str()) != 0) {
      Fail(in.shown, std::string("not removed: ") + std::strerror(errno));
    }
  }
  CloseInput(&in);
}

void EndReadJobs() {
  quen_decoder_free(decoder);
  decoder = nullptr;
}
