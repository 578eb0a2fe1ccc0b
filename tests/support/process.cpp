#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace quib::test {

namespace {

[[noreturn]] void startChild(const std::string& program, const ProcessOptions& options, int outFd,
                             int errFd) {
  ::setsid();
  if (::chdir(options.workingDirectory.c_str()) != 0) ::_exit(126);
  if (options.input == ProcessOptions::Input::closed) {
    ::close(0);
  } else {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    if (null > 0) ::close(null);
  }
  ::dup2(outFd, 1);
  ::dup2(errFd, 2);
  // Nothing the test runner left open reaches the run: it starts with its three handles alone.
  ::close_range(3, ~0U, 0);
  std::vector<std::string> envStrings{"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C"};
  for (const auto& [name, value] : options.environment)
    envStrings.push_back(name + "=" + value);
  std::vector<char*> env;
  for (auto& entry : envStrings)
    env.push_back(entry.data());
  env.push_back(nullptr);
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& arg : argStrings)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(program.c_str(), argv.data(), env.data());
  ::_exit(127);
}

}  // namespace

ProcessResult runProcess(const std::string& program, const ProcessOptions& options) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) startChild(program, options, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool unread = options.output == ProcessOptions::Output::unreadPipe;
  if (unread) {
    ::close(out[0]);  // nobody reads what the run writes
    out[0] = -1;
  }
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = unread ? 1 : 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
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

const std::string& quibBinary() {
  static const std::string binary = QUIB_BINARY;
  return binary;
}

}  // namespace quib::test
