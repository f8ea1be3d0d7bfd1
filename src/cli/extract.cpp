// SPDX-License-Identifier: MIT
// Mode x: the target directory, the rules for stored names, and each entry written through the
// safe writer into directories walked without following a symbolic link (made where missing).
// Relies on the entry loop of archive.h, dir_walk.h, output_file.h and the name escaping.
#include "extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dir_walk.h"
#include "names.h"
#include "output_file.h"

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
    if (baseFd_ >= 0) close(baseFd_);
  }

  const char* Begin(int32_t blockSize) override;
  int Stored(const StoredEntry& entry) override;

 private:
  bool OpenEntry(const std::string& path, OutputFile* out);

  std::string dir_;
  std::string fatal_;  // Begin's message
  int baseFd_ = -1;
  bool toldLeadingSlash_ = false;
};

const char* ExtractAction::Begin(int32_t) {
  baseFd_ = OpenTargetDir(dir_);
  if (baseFd_ >= 0) return nullptr;
  struct stat info;
  bool notDirectory = errno == ENOTDIR && stat(dir_.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
  fatal_ = (notDirectory ? "\n'" : "\nCan't create directory '") + ShownName(dir_.c_str()) +
           (notDirectory ? "' is not a directory" : "'");
  return fatal_.c_str();
}

// Decodes the stream of an entry that is not written, with every check. -3 when damaged, else 1.
int SkipEntry(const char* name) {
  if (DecodeStream(nullptr, true)) return 1;
  ReportDamage(name);
  return -3;
}

int ExtractAction::Stored(const StoredEntry& entry) {
  std::string path;
  bool leadingSlash = false;
  const char* refusal = nullptr;
  if (entry.tooLong) {
    refusal = "\nName longer than 198 bytes refused, entry skipped: '%s...'";
  } else {
    switch (ExtractPath(entry.name, &path, &leadingSlash)) {
      case ExtractName::kOk: break;
      case ExtractName::kParent: refusal = "\nUnsafe name refused, entry skipped: '%s'"; break;
      case ExtractName::kDirectory: refusal = "\nName of a directory refused, entry skipped: '%s'"; break;
      case ExtractName::kEmpty: refusal = "\nEmpty name refused, entry skipped: '%s'"; break;
    }
  }
  if (refusal != nullptr) {
    std::printf(refusal, ShownName(entry.name).c_str());
    return SkipEntry(entry.name);
  }
  if (leadingSlash && !toldLeadingSlash_) {
    std::fputs("\nLeading '/' removed from stored names", stdout);
    toldLeadingSlash_ = true;
  }
  OutputFile out;
  if (!OpenEntry(path, &out)) return SkipEntry(entry.name);
  return UnpackOpened(&out, path.c_str());
}

// Opens the output of path below the target directory, making the directories it needs. False
// after a message naming it when it cannot or may not be written.
bool ExtractAction::OpenEntry(const std::string& path, OutputFile* out) {
  std::string shown = ShownName(path.c_str());
  WalkOutcome walk = OpenParentDir(baseFd_, path.c_str(), true);
  if (walk.result == WalkResult::kSymlink) {
    std::printf("\nPath through a symbolic link refused, entry skipped: '%s'", shown.c_str());
    return false;
  }
  if (walk.result == WalkResult::kNotDirectory) {
    std::printf("\n'%s' is not a directory, entry skipped: '%s'",
                ShownName(path.substr(0, walk.stopEnd).c_str()).c_str(), shown.c_str());
    return false;
  }
  const char* cannot = "\nCan't create '%s', entry skipped";
  if (walk.result != WalkResult::kOk) {
    std::printf(cannot, shown.c_str());
    return false;
  }
  const char* refusal = nullptr;
  struct stat info;
  if (fstatat(walk.dirFd, walk.leaf, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
    refusal = "\n'%s' is a directory, entry skipped";
  } else if (IsTheArchive(walk.dirFd, walk.leaf)) {
    refusal = "\n'%s' is the archive being read, entry skipped";
  }
  if (refusal != nullptr) {
    close(walk.dirFd);
    std::printf(refusal, shown.c_str());
    return false;
  }
  // From here the output owns the directory, and closes it when it fails.
  if (OpenOutputAt(walk.dirFd, walk.leaf, false, out)) return true;
  std::printf(out->refused ? kNotReplaced : cannot, shown.c_str());
  return false;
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
