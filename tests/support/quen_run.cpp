// SPDX-License-Identifier: MIT
// Runs the quen program in scratch directories for tests; see quen_run.h.
#include "support/quen_run.h"

#include "cli/driver.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

// Runs the quen program on files in scratch directories and turns its output into strings that
// tests can compare exactly. RunQuenIn and QuenWaitsForInput fork; the child goes through RunChild
// into ExecQuen and never comes back, while the parent gathers the output and the exit status.
// UnpackInProcess calls the decoder in the test's own process instead, and swaps the standard
// output and current directory for that time, so other threads must not depend on either
// meanwhile.
std::string ScratchBase() {
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && *base != '\0' ? base : "/tmp";
}

FILE* ScratchFile() {
  std::string pattern = ScratchBase() + "/quen-test-file-XXXXXX";
  // mkstemp writes the chosen name over the X's in pattern, which the unlink then uses.
  const int fd = mkstemp(pattern.data());
  if (fd < 0) return nullptr;
  // The nameless file lives until its last descriptor is closed, so nothing is left behind even if
  // the test crashes.
  unlink(pattern.c_str());
  FILE* f = fdopen(fd, "w+");
  // Only a successful fdopen takes over the descriptor.
  if (f == nullptr) close(fd);
  return f;
}

ScratchDir::ScratchDir() {
  std::string pattern = ScratchBase() + "/quen-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
  }
  path_ = buffer.data();
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

void ScratchDir::Write(const std::string& name, const std::string& bytes) const {
  std::ofstream out(Join(name), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << Join(name);
}

std::string ScratchDir::Read(const std::string& name) const {
  std::ifstream in(Join(name), std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << Join(name);
    return "";
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool ScratchDir::Exists(const std::string& name) const {
  std::error_code ignored;
  // symlink_status looks at the link itself, so a dangling symbolic link counts as existing.
  return std::filesystem::symlink_status(Join(name), ignored).type() !=
         std::filesystem::file_type::not_found;
}

std::vector<std::string> ScratchDir::List() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  // The directory iterator gives entries in no fixed order.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// In the forked child: set up the directory, streams, limits and environment, then run quen.
[[noreturn]] void RunChild(const std::string& dir, const std::vector<std::string>& args,
                           const RunOptions& options, int inputFd, int outputFd) {
  // _exit leaves out the exit handlers and stream buffers the child copied from the test.
  if (chdir(dir.c_str()) != 0) _exit(125);
  dup2(inputFd, 0);
  dup2(outputFd, 1);
  // Limits set here carry over exec and so bind quen. Setting the hard limit too keeps an
  // unprivileged run from raising it again.
  if (options.addressSpaceLimit != 0) {
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = options.addressSpaceLimit;
    setrlimit(RLIMIT_AS, &limit);
  }
  if (options.fileSizeLimit != 0) {
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = options.fileSizeLimit;
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_IGN);  // ignored across exec, so the write itself reports the failure
  }
  if (options.descriptorLimit != 0) {
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = options.descriptorLimit;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // putenv keeps the pointer it is given, so each entry needs storage that lasts until exec.
  for (const std::string& entry : options.env) putenv(strdup(entry.c_str()));
  ExecQuen(args, options.unprivileged);
}

}  // namespace

void ExecQuen(const std::vector<std::string>& args, bool unprivileged) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(QUEN_BINARY));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // exec finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  if (unprivileged && geteuid() == 0) {
    // Opened while still root: the build tree may lie where user 65534 cannot reach.
    int binary = open(QUEN_BINARY, O_RDONLY | O_CLOEXEC);
    const unsigned kNobody = 65534;
    // Groups go first and the user last: once the user is no longer root, the process may not
    // change its groups. Setting real, effective and saved ids leaves no way back to root.
    if (binary < 0 || setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
      _exit(124);
    }
    // Runs the file already open, so the new user needs no access to the directories leading to
    // it.
    fexecve(binary, argv.data(), environ);
    _exit(126);
  }
  execv(QUEN_BINARY, argv.data());
  // Reached only when execv fails, as a successful one does not return.
  _exit(126);
}

QuenResult RunQuenIn(const ScratchDir& dir, const std::vector<std::string>& args,
                     const RunOptions& options) {
  QuenResult result{"", -1};
  // Standard input comes from an unnamed file, so any amount of it is ready before the run.
  FILE* input = ScratchFile();
  int pipeFds[2];
  if (input == nullptr || pipe(pipeFds) != 0) {
    ADD_FAILURE() << "cannot set up the streams of a run";
    if (input != nullptr) std::fclose(input);
    return result;
  }
  std::fwrite(options.input.data(), 1, options.input.size(), input);
  // The child reads the descriptor, not this FILE, so the bytes must have left the buffer. The
  // rewind sets the file offset, which the child shares, back to the start.
  std::fflush(input);
  std::rewind(input);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    RunChild(dir.path(), args, options, fileno(input), pipeFds[1]);
  }
  // The loop below ends only when no write end is open, this one included.
  close(pipeFds[1]);
  char buffer[4096];
  ssize_t got;
  // Reading to the end before waiting keeps a long output from filling the pipe and blocking the
  // child. After a failed fork there is no writer, so the loop ends at once and the check below
  // reports it.
  while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
    result.output.append(buffer, static_cast<size_t>(got));
  }
  close(pipeFds[0]);
  std::fclose(input);
  int wstatus = 0;
  struct rusage usage = {};
  // wait4 gives the usage of this one child, not a maximum over all children run so far.
  if (pid < 0 || wait4(pid, &wstatus, 0, &usage) != pid) {
    ADD_FAILURE() << "cannot run " << QUEN_BINARY;
    return result;
  }
  result.peakKiB = static_cast<uint64_t>(usage.ru_maxrss);
  // An end by signal 11 gives 139.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

bool QuenWaitsForInput(const ScratchDir& dir, const std::vector<std::string>& args, int holdMs,
                       QuenResult* result) {
  *result = QuenResult{"", -1};
  int inputFds[2];
  int outputFds[2];
  if (pipe(inputFds) != 0 || pipe(outputFds) != 0) {
    ADD_FAILURE() << "cannot set up the streams of a run";
    return false;
  }
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // If the child kept its copy of this write end, its own input would never end.
    close(inputFds[1]);
    close(outputFds[0]);
    RunChild(dir.path(), args, RunOptions(), inputFds[0], outputFds[1]);
  }
  close(inputFds[0]);
  close(outputFds[1]);
  usleep(static_cast<useconds_t>(holdMs) * 1000);
  int wstatus = 0;
  // Zero means still running. If the child has ended, this call reaps it and fills wstatus, so the
  // later waitpid must be skipped. Output is not read during the hold, so a run stuck on a full
  // output pipe counts as running too.
  bool running = pid > 0 && waitpid(pid, &wstatus, WNOHANG) == 0;
  close(inputFds[1]);  // the end of input
  char buffer[4096];
  ssize_t got;
  while ((got = read(outputFds[0], buffer, sizeof buffer)) > 0) {
    result->output.append(buffer, static_cast<size_t>(got));
  }
  close(outputFds[0]);
  if (running && waitpid(pid, &wstatus, 0) != pid) {
    ADD_FAILURE() << "cannot run " << QUEN_BINARY;
    return false;
  }
  if (pid > 0) {
    result->status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }
  return running;
}

QuenResult RunQuen(const std::vector<std::string>& args, const std::string& input) {
  ScratchDir dir;
  RunOptions options;
  options.input = input;
  return RunQuenIn(dir, args, options);
}

namespace {

// Replaces the digits between every prefix and a following "ms" by "N".
std::string MaskNumberAfter(const std::string& text, const std::string& prefix) {
  std::string out;
  size_t at = 0;
  for (size_t found; (found = text.find(prefix, at)) != std::string::npos;) {
    size_t digits = found + prefix.size();
    size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // Both a digit and "ms" are required: "\t123ms" becomes "\tNms", while "\t123 " is copied as
    // it is.
    bool masked = end > digits && text.compare(end, 2, "ms") == 0;
    out.append(text, at, digits - at);
    out += masked ? "N" : text.substr(digits, end - digits);
    // Resuming right after the digits never goes back; the search advances by at least the prefix,
    // which must not be empty.
    at = end;
  }
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace

std::string MaskTimes(const std::string& output) {
  // The inner pass masks times after a tab, the outer one the total.
  return MaskNumberAfter(MaskNumberAfter(output, "\t"), "Total time: ");
}

std::string WithoutMarks(const std::string& output) {
  auto isMark = [](char c) { return c == 'D' || c == 'W' || c == 'H' || c == '\b'; };
  std::string out;
  for (size_t i = 0; i < output.size();) {
    size_t end = i;
    while (end < output.size() && isMark(output[end])) ++end;
    if (end == i) {
      out.push_back(output[i++]);
      continue;
    }
    // In "fooDW\t" the run "DW" stands before a tab and goes; in "WHO" the run "WH" stands before
    // "O" and stays. A name's own last letters go too, "CMD\t" becoming "CM\t", so treat both
    // outputs alike before comparing.
    bool ends = end == output.size() || output[end] == '\t' || output[end] == '\n';
    if (!ends) out.append(output, i, end - i);
    i = end;
  }
  return out;
}

std::string AfterBanner(const std::string& output) {
  size_t newline = output.find('\n');
  // The result keeps the newline as its first character; output without a newline gives an empty
  // string.
  return newline == std::string::npos ? "" : output.substr(newline);
}

std::string ArchiveHeader(uint32_t blockSize, uint8_t count) {
  std::string header = "!quen";
  // Low byte first: a block size of 1024 is stored as 00 04 00 00, and the whole header takes 10
  // bytes.
  for (int shift = 0; shift < 32; shift += 8) {
    header.push_back(static_cast<char>((blockSize >> shift) & 0xFF));
  }
  header.push_back(static_cast<char>(count));
  return header;
}

int UnpackInProcess(const std::string& archive, const std::string& dir, bool wideQueue) {
  // Sends text still buffered to the real output before descriptor 1 is redirected.
  std::fflush(stdout);
  int saved = dup(1);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  close(null);
  std::filesystem::path home = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  std::string copy = archive;  // fmemopen wants a buffer of at least one byte
  copy.push_back('\0');
  // The length passed leaves out the added byte, so the decoder sees just the archive.
  FILE* f = fmemopen(copy.data(), archive.size(), "rb");
  RunSettings settings;
  settings.wideQueue = wideQueue;
  // -100 stands for a stream that fmemopen could not open.
  int code = f == nullptr ? -100 : UnpackArchive(f, settings);
  if (f != nullptr) std::fclose(f);
  std::filesystem::current_path(home);
  // The decoder's buffered text must go to /dev/null before descriptor 1 is restored, or it would
  // show up in the test's output.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  return code;
}
