// SPDX-License-Identifier: MIT
// The parsing of quenz's options with getopt_long, the defaults that the invocation name sets
// (unquenz unpacks, quenzcat unpacks to standard output), the help and the version. Relies on
// quen.h for the version and the block size limits, and on the messages of report.h.
#include "options.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

#include "names.h"
#include "quen.h"
#include "report.h"
#include "thread_budget.h"

namespace {

// The lower bound of -b, inclusive: 1023 is refused and 1k (1024) is accepted.
constexpr uint32_t kMinBlockSize = 1024;  // smaller blocks pack poorly and quen never makes them

// Starts above every char value, so the code for --rm, which has no short letter, cannot collide
// with a letter in the switch.
enum LongOnly { kRemove = 256 };

// Sizes are repeated here as plain text: 1k is kMinBlockSize and 4m is the 0x400000 default of
// Options::blockSize, so a change to either must be made here too.
const char kHelp[] =
    "Usage: quenz [OPTION]... [FILE]...\n"
    "Pack FILEs into FILE.qn (quen archives of one entry), or unpack them.\n"
    "With no FILE, or when FILE is -, read standard input and write standard output.\n"
    "\n"
    "  -z, --compress        pack (the default)\n"
    "  -d, --decompress      unpack\n"
    "  -t, --test            check that archives unpack whole\n"
    "  -l, --list            list the entries of archives\n"
    "  -c, --stdout          write to standard output, keep the inputs\n"
    "  -k, --keep            keep the inputs (the default)\n"
    "      --rm              remove each input once its output is complete and synced\n"
    "  -f, --force           overwrite outputs; read or write packed data on a terminal\n"
    "  -T, --threads=N       threads to use (0: every usable core, the default)\n"
    "  -b, --block-size=SIZE block size, 1k to 256m (default 4m)\n"
    "  -M, --memlimit=SIZE   refuse to unpack archives that need more memory\n"
    "  -q, --quiet           no warnings\n"
    "  -v, --verbose         progress and a summary line per file\n"
    "  -h, --help            this help\n"
    "  -V, --version         the version\n"
    "\n"
    "SIZE is bytes, or with a suffix k (KiB), m (MiB) or g (GiB).\n"
    "Exit status: 0 success, 1 error, 2 warning.\n";

// With a null flag field getopt_long returns the last field, so a long name lands in the same case
// as its short letter. Unambiguous abbreviations work as well: --dec unpacks, while --ver fits
// both verbose and version and is refused. A new name can therefore break an abbreviation. The
// zero entry ends the table.
const option kLongOptions[] = {
    {"compress", no_argument, nullptr, 'z'},   {"decompress", no_argument, nullptr, 'd'},
    {"uncompress", no_argument, nullptr, 'd'}, {"test", no_argument, nullptr, 't'},
    {"list", no_argument, nullptr, 'l'},       {"stdout", no_argument, nullptr, 'c'},
    {"to-stdout", no_argument, nullptr, 'c'},  {"keep", no_argument, nullptr, 'k'},
    {"rm", no_argument, nullptr, kRemove},     {"force", no_argument, nullptr, 'f'},
    {"threads", required_argument, nullptr, 'T'},
    {"block-size", required_argument, nullptr, 'b'},
    {"memlimit", required_argument, nullptr, 'M'},
    {"quiet", no_argument, nullptr, 'q'},      {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},       {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0}};

// The last component of the program's name.
const char* Invoked(const char* argv0) {
  // "/usr/bin/quenzcat" gives "quenzcat"; the result points into argv0, not to a copy.
  const char* slash = std::strrchr(argv0, '/');
  return slash != nullptr ? slash + 1 : argv0;
}

// Returns the exit status, so that a caller can print and leave in one statement.
int UsageError(const std::string& message) {
  PrintMessage(message + "\nTry 'quenz --help' for more information.");
  return 1;
}

}  // namespace

// The invocation name sets defaults first and the options then apply in order, so the last one
// wins: quenzcat -z packs, but still to standard output. After an error *options keeps what was
// set before it.
int ParseOptions(int argc, char** argv, Options* options) {
  // With argc 0, argv[0] is null and must not reach strrchr.
  const char* name = argc > 0 ? Invoked(argv[0]) : "quenz";
  if (std::strcmp(name, "unquenz") == 0) options->mode = Mode::kDecompress;
  if (std::strcmp(name, "quenzcat") == 0) {
    options->mode = Mode::kDecompress;
    options->toStdout = true;
  }
  opterr = 0;  // our own messages, on the same form as the others
  int c;
  // A colon marks a letter that takes an argument. GNU getopt_long moves operands behind the
  // options, so "f -d" works like "-d f" unless POSIXLY_CORRECT is set.
  while ((c = getopt_long(argc, argv, "zdtlckfT:b:M:qvhV", kLongOptions, nullptr)) != -1) {
    uint64_t value = 0;
    switch (c) {
      case 'z': options->mode = Mode::kCompress; break;
      case 'd': options->mode = Mode::kDecompress; break;
      case 't': options->mode = Mode::kTest; break;
      case 'l': options->mode = Mode::kList; break;
      case 'c': options->toStdout = true; break;
      case 'k': options->removeInput = false; break;
      case kRemove: options->removeInput = true; break;
      case 'f': options->force = true; break;
      // -q and -v clear each other, so both are never set together and the later one counts.
      case 'q': options->quiet = true; options->verbose = false; break;
      case 'v': options->verbose = true; options->quiet = false; break;
      case 'T':
        // Size suffixes are refused here, since ParseByteSize would otherwise let 1k pass as a
        // number.
        if (!ParseByteSize(optarg, &value) || std::strpbrk(optarg, "kKmMgG") != nullptr ||
            value > QUEN_MAX_THREADS) {
          return UsageError("invalid thread count '" + ShownName(optarg) + "': give 0 to " +
                            std::to_string(QUEN_MAX_THREADS));
        }
        // Tells -T0 from no -T at all: only without -T does SetRunThreads look at QUEN_THREADS.
        options->threadsGiven = true;
        options->threads = static_cast<uint32_t>(value);
        break;
      case 'b':
        // The range is checked on 64 bits before the cast below: 4097m would otherwise wrap to 1m.
        if (!ParseByteSize(optarg, &value) || value < kMinBlockSize || value > QUEN_MAX_BLOCK_SIZE) {
          return UsageError("invalid block size '" + ShownName(optarg) + "': give 1k to 256m");
        }
        options->blockSize = static_cast<uint32_t>(value);
        break;
      case 'M':
        // Zero is refused because memoryLimit 0 means no limit.
        if (!ParseByteSize(optarg, &value) || value == 0) {
          return UsageError("invalid memory limit '" + ShownName(optarg) + "'");
        }
        options->memoryLimit = value;
        break;
      case 'h': std::fputs(kHelp, stdout); return 0;
      case 'V':
        std::printf("quenz %s\n", quen_version_string());
        return 0;
      default: {
        // Used only for an unknown long option, where optind has already moved past the word.
        // Within a cluster of short flags it may not have.
        const char* bad = argv[optind - 1];
        // The test for 0 comes first because strchr finds the string's terminator when asked for
        // 0.
        if (optopt != 0 && std::strchr("TbM", optopt) != nullptr) {
          return UsageError(std::string("option requires an argument -- '") +
                            static_cast<char>(optopt) + "'");
        }
        if (optopt != 0) {
          return UsageError(std::string("invalid option -- '") + static_cast<char>(optopt) + "'");
        }
        return UsageError("unrecognized option '" + ShownName(bad) + "'");
      }
    }
  }
  // An empty list stays empty here; main then adds "-" for standard input.
  for (int i = optind; i < argc; ++i) options->files.emplace_back(argv[i]);
  return -1;
}
