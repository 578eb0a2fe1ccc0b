/*
 * Starts a child program with a prepared environment and descriptors, and turns what it writes and
 * how it ends into a result. Each way of starting a program builds its argument and environment
 * arrays before forking; the child then only arranges its descriptors and execs. The capturing way
 * drains both pipes, then reaps the child itself, while a process started without waiting stays
 * the caller's to reap with waitForExit. The questions about the binary under test are answered
 * once and remembered.
 */
#include "tests/support/process.hpp"

#include "tests/support/temp_dir.hpp"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quib::test {

namespace {

// The program's arguments and environment, made before the fork: the child of a test that runs
// processes from several threads may only make calls that take no lock (another thread may have
// held the allocator's at the fork), so it allocates nothing.
class Exec {
 public:
  // Every string is in place before the first pointer to one is taken: a later push_back could
  // move the strings and leave the pointers dangling. For the same reason a copy of this object
  // would still point into the original's strings.
  Exec(const std::string& program, const ProcessOptions& options) : program_(program) {
    envStrings_.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    if (options.cLocale) envStrings_.push_back("LANG=C");
    for (const auto& [name, value] : options.environment)
      envStrings_.push_back(name + "=" + value);
    for (auto& entry : envStrings_)
      env_.push_back(entry.data());
    env_.push_back(nullptr);
    argStrings_.push_back(program);
    argStrings_.insert(argStrings_.end(), options.args.begin(), options.args.end());
    for (auto& arg : argStrings_)
      argv_.push_back(arg.data());
    argv_.push_back(nullptr);
  }

  // execve returns only on failure and searches no PATH, so a missing program ends as exit code
  // 127. _exit skips the exit handlers and stream buffers inherited from the test runner.
  [[noreturn]] void run() const {
    ::execve(program_.c_str(), argv_.data(), env_.data());
    ::_exit(127);
  }

 private:
  std::string program_;
  std::vector<std::string> envStrings_;
  std::vector<std::string> argStrings_;
  std::vector<char*> env_;
  std::vector<char*> argv_;
};

// Runs in the child only and never returns: a failed chdir or output file ends it with 126. The
// directory changes first, so a relative program or output file is found from there.
[[noreturn]] void startChild(const Exec& exec, const ProcessOptions& options, int outFd,
                             int errFd) {
  ::setsid();
  if (::chdir(options.workingDirectory.c_str()) != 0) ::_exit(126);
  if (options.input == ProcessOptions::Input::closed) {
    ::close(0);
  } else {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    // If the runner had descriptor 0 closed, open answers 0 itself, and closing it would take
    // standard input away again.
    if (null > 0) ::close(null);
  }
  // dup2 clears close-on-exec on the copy, so descriptor 1 survives the exec although the pipe
  // ends are marked.
  if (options.outputFile.empty()) {
    ::dup2(outFd, 1);
  } else {
    const int file = ::open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file < 0) ::_exit(126);
    ::dup2(file, 1);
    if (file != 1) ::close(file);
  }
  ::dup2(errFd, 2);
  // Nothing the test runner left open reaches the run: it starts with its three handles alone.
  ::close_range(3, ~0U, 0);
  ::signal(SIGPIPE, SIG_DFL);
  exec.run();
}

// Whether an ELF image's program headers name a program interpreter (PT_INTERP), as every
// dynamically linked program's do.
template <typename FileHeader, typename ProgramHeader>
bool asksForAnInterpreter(const std::string& image) {
  FileHeader header;
  if (image.size() < sizeof header) throw std::runtime_error("ELF header cut short");
  std::memcpy(&header, image.data(), sizeof header);
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    // The stride is the file's own e_phentsize: with e_phoff 64 and e_phentsize 56, header 2 is at
    // 64 + 2 * 56 = 176.
    const std::size_t at = header.e_phoff + i * header.e_phentsize;
    ProgramHeader program;
    if (image.size() < at + sizeof program)
      throw std::runtime_error("ELF program headers cut short");
    std::memcpy(&program, image.data() + at, sizeof program);
    if (program.p_type == PT_INTERP) return true;
  }
  return false;
}

}  // namespace

ProcessResult runProcess(const std::string& program, const ProcessOptions& options) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const Exec exec(program, options);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The parent closes its write ends next; while it held them, the pipes would never report end of
  // file and the loop below would last until the deadline.
  if (pid == 0) startChild(exec, options, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool unread = options.output == ProcessOptions::Output::unreadPipe;
  if (unread) {
    ::close(out[0]);  // nobody reads what the run writes
    out[0] = -1;
  }
  // poll skips a negative descriptor, which is how an unread or finished pipe drops out.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = unread ? 1 : 2;
  while (open > 0) {
    // Rounded down to whole milliseconds, so 0.4 ms left counts as time up. A run killed here
    // reports termSignal 9 and exitCode -1, with the output read so far.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data also sets revents; the read then answers 0 and the pipe is closed.
      // Serving both pipes keeps a child from blocking on a full one while the other is awaited.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  return result;
}

// Standard output and error share one descriptor here, but an outputFile in the options still
// takes standard output.
pid_t startProcess(const std::string& program, const ProcessOptions& options) {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) throw std::runtime_error("/dev/null cannot be opened");
  const Exec exec(program, options);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) startChild(exec, options, null, null);
  ::close(null);
  return pid;
}

// Exit code 3 answers 3; death by SIGKILL answers -9. This also reaps the child, so it works once
// for each process id.
int waitForExit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

ProcessResult runWithFaults(const std::string& program, ProcessOptions options,
                            const std::vector<std::string>& straceArguments) {
  std::vector<std::string> args{"-qq"};
  // Only a separate "-o" element is recognised. Without a file, strace would write its listing to
  // standard error, mixed with the program's own.
  if (std::find(straceArguments.begin(), straceArguments.end(), "-o") == straceArguments.end()) {
    args.insert(args.end(), {"-o", "/dev/null"});
  }
  args.insert(args.end(), straceArguments.begin(), straceArguments.end());
  args.push_back(program);
  args.insert(args.end(), options.args.begin(), options.args.end());
  options.args = std::move(args);
  // The leak checker cannot work under ptrace, and ends the run with an error of its own.
  if (kSanitized) options.environment["ASAN_OPTIONS"] = "detect_leaks=0";
  return runProcess("/usr/bin/strace", options);
}

std::string otherUsersUnavailable() {
  if (::geteuid() != 0) return "needs root to act as other users";
  // The users and groups the tests give files to and run as must exist in this namespace.
  for (const char* map : {"/proc/self/uid_map", "/proc/self/gid_map"}) {
    for (const unsigned long id : {1ul, 65533ul, 65534ul}) {
      std::ifstream extents(map);
      unsigned long inside = 0, outside = 0, count = 0;
      bool mapped = false;
      while (!mapped && extents >> inside >> outside >> count) {
        // Testing id >= inside first keeps the unsigned subtraction from wrapping. An extent "0
        // 1000 1" maps only id 0, so id 1 fails, as 1 - 0 is not below 1.
        mapped = id >= inside && id - inside < count;
      }
      if (!mapped) return "this user namespace maps no other users to act as";
    }
  }
  return "";
}

// An empty variable counts as unset, and changes to it after the first call have no effect.
const std::string& quibBinary() {
  static const std::string binary = [] {
    const char* underTest = std::getenv("QUIB_BINARY_UNDER_TEST");
    return std::string(underTest != nullptr && *underTest != '\0' ? underTest : QUIB_BINARY);
  }();
  return binary;
}

bool quibBinaryIsStatic() {
  static const bool isStatic = [] {
    const std::string image = readFile(quibBinary());
    if (image.compare(0, SELFMAG, ELFMAG) != 0 || image.size() <= EI_CLASS) {
      throw std::runtime_error(quibBinary() + " is not an ELF program");
    }
    // The class byte picks the 32-bit or 64-bit header layout, whose fields differ in size and
    // offset.
    return image[EI_CLASS] == ELFCLASS64 ? !asksForAnInterpreter<Elf64_Ehdr, Elf64_Phdr>(image)
                                         : !asksForAnInterpreter<Elf32_Ehdr, Elf32_Phdr>(image);
  }();
  return isStatic;
}

}  // namespace quib::test
