// SPDX-License-Identifier: MIT
// Mode x: the target directory and the rules for stored names; each entry is written through the
// entry loop's output routine (archive.h), which walks directories without following a symbolic
// link and makes those missing. Relies on the name escaping.
#include "extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "names.h"
#include "status.h"

namespace {

// Opens dir, first making it and its missing parents (0777 less the umask). The directory the
// user names is theirs: links in it are followed. Returns the descriptor, or -1.
int OpenTargetDir(const std::string& dir) {
  for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
    mkdir(dir.substr(0, slash).c_str(), 0777);  // an existing one, or a failure, shows below
  }
  mkdir(dir.c_str(), 0777);
  return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

class ExtractAction : public EntryAction {
 public:
  explicit ExtractAction(const char* dir) : dir_(dir) {}
  ~ExtractAction() override {
    if (output_.baseFd >= 0) close(output_.baseFd);
  }

  const char* Begin(int32_t blockSize) override;
  int Stored(ReadRun& run, const StoredEntry& entry) override;

 private:
  std::string dir_;
  std::string fatal_;  // Begin's message
  EntryOutput output_{-1, true};  // below the target directory, once Begin opened it
  bool toldLeadingSlash_ = false;
};

const char* ExtractAction::Begin(int32_t) {
  output_.baseFd = OpenTargetDir(dir_);
  if (output_.baseFd >= 0) return nullptr;
  struct stat info;
  bool notDirectory = errno == ENOTDIR && stat(dir_.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
  fatal_ = (notDirectory ? "\n'" : "\nCan't create directory '") + ShownName(dir_.c_str()) +
           (notDirectory ? "' is not a directory" : "'");
  return fatal_.c_str();
}

int ExtractAction::Stored(ReadRun& run, const StoredEntry& entry) {
  std::string path;
  bool leadingSlash = false;
  const char* refusal = nullptr;
  if (entry.tooLong) {
    refusal = kNameTooLong;
  } else {
    switch (ExtractPath(entry.name, &path, &leadingSlash)) {
      case ExtractName::kOk: break;
      case ExtractName::kParent: refusal = kUnsafeName; break;
      case ExtractName::kDirectory: refusal = "\nName of a directory refused, entry skipped: '%s'"; break;
      case ExtractName::kEmpty: refusal = "\nEmpty name refused, entry skipped: '%s'"; break;
    }
  }
  if (refusal != nullptr) return SkipEntry(run, output_, refusal, entry.name);
  int before = kStatusOk;
  if (leadingSlash && !toldLeadingSlash_) {
    before = FinishEntryInFlight(run);
    if (before == kStatusDamaged) return before;
    std::fputs("\nLeading '/' removed from stored names", stdout);
    toldLeadingSlash_ = true;
  }
  return before | UnpackEntry(run, output_, path.c_str(), entry.name);
}

}  // namespace

ExtractName ExtractPath(const char* stored, std::string* path, bool* leadingSlash) {
  *leadingSlash = stored[0] == '/';
  path->clear();
  bool parent = false;
  for (const char* p = stored;;) {
    const char* slash = std::strchr(p, '/');
    size_t length = slash != nullptr ? static_cast<size_t>(slash - p) : std::strlen(p);
    std::string component(p, length);
    if (component == "..") {
      parent = true;
    } else if (!component.empty() && component != ".") {
      if (!path->empty()) path->push_back('/');
      path->append(component);
    }
    if (slash == nullptr) break;
    p = slash + 1;
  }
  size_t length = std::strlen(stored);
  if (parent) return ExtractName::kParent;
  if (length > 0 && stored[length - 1] == '/') return ExtractName::kDirectory;
  if (path->empty()) return ExtractName::kEmpty;
  return ExtractName::kOk;
}

std::unique_ptr<EntryAction> MakeExtractAction(const char* dir) {
  return std::make_unique<ExtractAction>(dir);
}
