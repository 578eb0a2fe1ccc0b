// Every system call of a run that rewrites a file fails in turn, at each of its occurrences, with
// each error it can meet. Whatever fails, the run ends by itself with 0 or 255, the file is the old
// one or the new one byte for byte, a failed write or sync of the file is never reported as
// success, and the next normal run leaves nothing beside the file. A run that writes in place,
// killed at each of its calls in turn, is undone or completed by the next run.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/process.hpp"
#include "tests/support/scratch_fs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_files.hpp"

namespace quib::test {
namespace {

namespace fs = std::filesystem;

// The errors each call can meet on a local or network file system, a terminal or a pipe. A call
// not listed meets EIO.
const std::map<std::string, std::vector<std::string>>& errorsOf() {
  static const std::map<std::string, std::vector<std::string>> table{
      {"openat",
       {"ENOENT", "EACCES", "EPERM", "EMFILE", "ENFILE", "ENOSPC", "EROFS", "ELOOP", "EINTR",
        "EIO"}},
      {"open", {"ENOENT", "EACCES", "EMFILE", "ENOSPC", "EROFS", "EINTR", "EIO"}},
      {"read", {"EIO", "EINTR"}},
      {"pread64", {"EIO", "EINTR"}},
      {"write", {"ENOSPC", "EDQUOT", "EFBIG", "EIO", "EINTR"}},
      {"pwrite64", {"ENOSPC", "EDQUOT", "EFBIG", "EIO", "EINTR"}},
      {"writev", {"ENOSPC", "EDQUOT", "EFBIG", "EIO", "EINTR"}},
      {"fsync", {"EIO", "ENOSPC", "EDQUOT", "EINVAL"}},
      {"fdatasync", {"EIO", "ENOSPC", "EDQUOT", "EINVAL"}},
      {"close", {"EIO", "EINTR"}},
      {"rename", {"EBUSY", "EXDEV", "EACCES", "EPERM", "ENOSPC", "EIO"}},
      {"renameat", {"EBUSY", "EXDEV", "EACCES", "EPERM", "ENOSPC", "EIO"}},
      {"renameat2", {"EBUSY", "EXDEV", "EACCES", "EPERM", "ENOSPC", "EINVAL", "EIO"}},
      {"linkat", {"EEXIST", "ENOENT", "EPERM", "EMLINK", "ENOSPC", "EIO"}},
      {"unlink", {"ENOENT", "EACCES", "EPERM", "EBUSY", "EIO"}},
      {"unlinkat", {"ENOENT", "EACCES", "EPERM", "EBUSY", "EIO"}},
      {"flock", {"EAGAIN", "ENOLCK", "EINTR"}},
      {"fcntl", {"EAGAIN", "EACCES", "ENOLCK", "EMFILE", "EINVAL", "EINTR"}},
      {"newfstatat", {"ENOENT", "EACCES", "EIO", "ENOMEM"}},
      {"fstat", {"EIO", "ENOMEM"}},
      {"statx", {"ENOENT", "EACCES", "EIO", "ENOMEM"}},
      {"getdents64", {"ENOENT", "EIO"}},
      {"getcwd", {"ENOENT", "EACCES", "ERANGE"}},
      {"readlink", {"ENOENT", "EACCES", "EIO"}},
      {"readlinkat", {"ENOENT", "EACCES", "EIO"}},
      {"fchmod", {"EPERM", "EROFS", "EIO"}},
      {"fchown", {"EPERM", "EROFS", "EIO"}},
      {"fchmodat", {"EPERM", "EROFS", "EIO"}},
      {"fchownat", {"EPERM", "EROFS", "EIO"}},
      {"flistxattr", {"EOPNOTSUPP", "ERANGE", "EIO"}},
      {"fgetxattr", {"EOPNOTSUPP", "ENODATA", "ERANGE", "EIO"}},
      {"fsetxattr", {"EOPNOTSUPP", "EPERM", "ENOSPC", "EIO"}},
      {"fremovexattr", {"EOPNOTSUPP", "ENODATA", "EPERM", "EIO"}},
      {"ftruncate", {"EFBIG", "EPERM", "EIO"}},
      {"fallocate", {"ENOSPC", "EOPNOTSUPP", "EFBIG", "EIO"}},
      {"fstatfs", {"ENOSYS", "EIO"}},
      {"ioctl", {"ENOTTY", "EIO"}},
      {"mmap", {"ENOMEM"}},
      {"mremap", {"ENOMEM"}},
      {"rt_sigaction", {"EINVAL"}},
      {"rt_sigprocmask", {"EINVAL"}},
      {"prlimit64", {"EPERM", "EINVAL"}},
      {"getrandom", {"EAGAIN", "ENOSYS"}},
  };
  return table;
}

struct TracedCall {
  std::string name;
  int occurrence;      // 1 for the first call of that name
  int descriptor;      // the first argument when it is a number, else -1
  std::string target;  // what that descriptor is open on, as strace -y shows it
};

// Calls whose failure the program is never told of (the C library ends the process on a futex
// error no futex can return), or that end it; and, in a sanitized build, the calls of the
// sanitizers' own run-time (memory, threads, the pipe it probes memory with), which ends the
// process or misjudges memory when they fail.
bool neverFailed(const TracedCall& call) {
  const std::string& name = call.name;
  if (kSanitized && call.descriptor > 2 && call.target.rfind("pipe:", 0) == 0) return true;
  static const std::set<std::string> ends{"execve",       "exit", "exit_group",
                                          "rt_sigreturn", "brk",  "futex"};
  static const std::set<std::string> sanitizers{"mmap",   "munmap",      "mprotect",   "madvise",
                                                "mremap", "clone",       "clone3",     "prctl",
                                                "pipe2",  "sigaltstack", "sched_yield"};
  return ends.count(name) > 0 || (kSanitized && sanitizers.count(name) > 0);
}

// A write or sync whose failure must fail the run: one on the file or its replacement, not on
// the screen text's standard handles (nor, in a sanitized build, on the pipe the sanitizers probe
// memory with). An interrupted call is tried again, and a descriptor the file system cannot sync
// (EINVAL) has nothing to sync. The sync of the directory itself comes after the rename: the file
// is the new one by then, and a run that said otherwise would be run again and add twice.
bool mustFailTheRun(const TracedCall& call, const fs::path& filesDirectory,
                    const std::string& error) {
  static const std::set<std::string> names{"write", "pwrite64",  "writev",         "pwritev",
                                           "fsync", "fdatasync", "sync_file_range"};
  const std::string inside = (filesDirectory / "").string();
  return names.count(call.name) > 0 && call.target.rfind(inside, 0) == 0 && error != "EINTR" &&
         error != "EINVAL";
}

// The calls of one normal run as strace lists them, from the program's first look at its standard
// handles on: before that, the C library (and a sanitizer's run-time) set themselves up.
std::vector<TracedCall> callsOfARun(const fs::path& dir, const std::string& binary) {
  const fs::path listing = dir.parent_path() / "calls.txt";
  ProcessOptions options;
  options.workingDirectory = dir.string();
  if (kSanitized) options.environment["ASAN_OPTIONS"] = "detect_leaks=0";
  options.args = {"-qq", "-y", "-o", listing.string(), binary, "x.dat", "+1"};
  runProcess("/usr/bin/strace", options);
  static const std::set<std::string> looksAtHandles{"fcntl", "fstat", "newfstatat", "statx",
                                                    "ioctl"};
  std::vector<TracedCall> calls;
  std::map<std::string, int> seen;
  bool started = false;
  std::ifstream in(listing);
  for (std::string line; std::getline(in, line);) {
    const std::size_t paren = line.find('(');
    if (paren == std::string::npos || line.rfind("+++", 0) == 0 || line.rfind("---", 0) == 0) {
      continue;
    }
    TracedCall call{line.substr(0, paren), ++seen[line.substr(0, paren)], -1, ""};
    // A descriptor argument reads "5</the/path>".
    const std::size_t digitsEnd = line.find_first_not_of("0123456789", paren + 1);
    if (digitsEnd > paren + 1 && digitsEnd != std::string::npos && line[digitsEnd] == '<') {
      call.descriptor = std::stoi(line.substr(paren + 1, digitsEnd - paren - 1));
      call.target = line.substr(digitsEnd + 1, line.find('>', digitsEnd) - digitsEnd - 1);
    }
    started = started ||
              (call.descriptor >= 0 && call.descriptor <= 2 && looksAtHandles.count(call.name) > 0);
    if (started && !neverFailed(call)) calls.push_back(call);
  }
  return calls;
}

struct Injection {
  TracedCall call;
  std::string error;
  std::string label() const {
    return call.name + " #" + std::to_string(call.occurrence) + " " + error;
  }
};

struct Outcome {
  bool runFailed = false;  // the injected run ended with 255; after a kill, the next run did
  std::string problems;    // "" when every rule held
};

// One injected failure in a fresh directory, then a normal run.
Outcome tryInjection(const Injection& injection, const fs::path& dir, const std::string& binary) {
  fs::create_directory(dir);
  const std::string oldFile = fileWithTarget("9");
  const std::string newFile = fileWithTarget(" 10");
  writeFile(dir / "x.dat", oldFile);
  ProcessOptions options;
  options.workingDirectory = dir.string();
  options.timeout = std::chrono::seconds(30);
  if (kSanitized) options.environment["ASAN_OPTIONS"] = "detect_leaks=0";
  const std::string& name = injection.call.name;
  options.args = {"-qq",
                  "-o",
                  "/dev/null",
                  "-e",
                  "trace=" + name,
                  "-e",
                  "inject=" + name + ":error=" + injection.error +
                      ":when=" + std::to_string(injection.call.occurrence),
                  binary,
                  "x.dat",
                  "+1"};
  const ProcessResult r = runProcess("/usr/bin/strace", options);
  const std::string now = readFile(dir / "x.dat");
  std::string problems;
  if (r.termSignal != 0 || (r.exitCode != 0 && r.exitCode != 255)) {
    problems += "ended with exit " + std::to_string(r.exitCode) + ", signal " +
                std::to_string(r.termSignal) + " " + r.err + "; ";
  }
  if (now != oldFile && now != newFile) problems += "the file is neither old nor new; ";
  if (r.exitCode == 0 && now != newFile) problems += "success without the new file; ";
  if (r.exitCode == 0 &&
      mustFailTheRun(injection.call, dir.parent_path() / "listing", injection.error)) {
    problems += "success after a failed write or sync; ";
  }
  options.args = {"x.dat", "+1"};
  const ProcessResult next = runProcess(binary, options);
  if (next.exitCode != 0) problems += "the next run failed: " + next.out + next.err + "; ";
  if (entries(dir) != std::vector<std::string>{"x.dat"}) {
    problems += "a stray is left after the next run; ";
  }
  fs::remove_all(dir);
  return {r.exitCode == 255, problems};
}

// A run that writes the file in place, since another program holds it open, killed at `call`;
// then a normal run. The killed run may leave the file torn, but then its rollback copy is beside
// it: the next run puts the original back and refuses, as what it read was torn. So after the
// next run the file is the old one (put back), or one or two updates on, and nothing is beside it.
Outcome tryKill(const TracedCall& call, const fs::path& dir, const std::string& binary) {
  fs::create_directory(dir);
  const std::string oldFile = fileWithTarget("9");
  writeFile(dir / "x.dat", oldFile);
  const int reader = ::open((dir / "x.dat").c_str(), O_RDONLY | O_CLOEXEC);
  ProcessOptions options;
  options.workingDirectory = dir.string();
  options.timeout = std::chrono::seconds(30);
  if (kSanitized) options.environment["ASAN_OPTIONS"] = "detect_leaks=0";
  options.args = {"-qq",
                  "-o",
                  "/dev/null",
                  "-e",
                  "trace=" + call.name,
                  "-e",
                  "inject=" + call.name + ":signal=KILL:when=" + std::to_string(call.occurrence),
                  binary,
                  "x.dat",
                  "+1"};
  runProcess("/usr/bin/strace", options);
  options.args = {"x.dat", "+1"};
  const ProcessResult next = runProcess(binary, options);
  ::close(reader);
  const std::string now = readFile(dir / "x.dat");
  std::string problems;
  if (next.exitCode == 0) {
    if (now != fileWithTarget(" 10") && now != fileWithTarget(" 11")) {
      problems += "the next run succeeded on a torn file; ";
    }
  } else if (next.exitCode != 255 || reported(next.out) != "Permission denied") {
    problems += "the next run failed: " + next.out + next.err + "; ";
  } else if (now != oldFile) {
    problems += "the next run refused without putting the old file back; ";
  }
  if (entries(dir) != std::vector<std::string>{"x.dat"}) {
    problems += "a stray is left after the next run; ";
  }
  fs::remove_all(dir);
  return {next.exitCode == 255, problems};
}

// Calls `one` for 0 to `count` - 1 on every core; answers what the calls answered that is not
// empty, sorted.
std::vector<std::string> inParallel(std::size_t count,
                                    const std::function<std::string(std::size_t)>& one) {
  std::atomic<std::size_t> next{0};
  std::mutex lock;
  std::vector<std::string> failures;
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < std::max(2u, std::thread::hardware_concurrency()); ++t) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < count;) {
        std::string failure = one(i);
        if (!failure.empty()) {
          std::lock_guard<std::mutex> hold(lock);
          failures.push_back(std::move(failure));
        }
      }
    });
  }
  for (auto& worker : workers) {
    worker.join();
  }
  std::sort(failures.begin(), failures.end());
  return failures;
}

// Each case on a scratch file system of its own, in a private mount namespace, with strace.
class SystemCallFaults : public ::testing::TestWithParam<FsKind> {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is missing";
    const std::string namespaceProblem = enterPrivateMountNamespace();
    if (!namespaceProblem.empty()) GTEST_SKIP() << namespaceProblem;
    scratch_.emplace(GetParam());
    if (!scratch_->unavailable().empty()) GTEST_SKIP() << scratch_->unavailable();
  }
  fs::path root() const { return scratch_->root(); }

 private:
  std::optional<ScratchFs> scratch_;
};

TEST_P(SystemCallFaults, EveryFailureLeavesTheOldFileOrTheNew) {
  fs::create_directory(root() / "listing");
  writeFile(root() / "listing" / "x.dat", fileWithTarget("9"));
  const std::vector<TracedCall> calls = callsOfARun(root() / "listing", quibBinary());
  ASSERT_FALSE(calls.empty()) << "strace listed no call of the run";
  std::vector<Injection> injections;
  for (const TracedCall& call : calls) {
    const auto known = errorsOf().find(call.name);
    for (const std::string& error :
         known == errorsOf().end() ? std::vector<std::string>{"EIO"} : known->second) {
      injections.push_back({call, error});
    }
  }

  std::atomic<int> failedRuns{0};
  const std::vector<std::string> failures = inParallel(injections.size(), [&](std::size_t i) {
    const Outcome outcome =
        tryInjection(injections[i], root() / ("case" + std::to_string(i)), quibBinary());
    failedRuns += outcome.runFailed ? 1 : 0;
    return outcome.problems.empty() ? "" : injections[i].label() + ": " + outcome.problems;
  });
  ::testing::Test::RecordProperty("calls", static_cast<int>(calls.size()));
  ::testing::Test::RecordProperty("injections", static_cast<int>(injections.size()));
  ::testing::Test::RecordProperty("runsThatFailed", failedRuns.load());
  ::testing::Test::RecordProperty("failures", static_cast<int>(failures.size()));
  EXPECT_GT(failedRuns.load(), 0) << "no injected failure reached the run: is strace injecting?";
  for (const std::string& failure : failures) {
    ADD_FAILURE() << failure;
  }
}

TEST_P(SystemCallFaults, AKillAtAnyCallOfAnInPlaceRunIsPutRightByTheNextRun) {
  // Another program holds the file open throughout, so the run writes it in place.
  const fs::path listing = root() / "listing";
  fs::create_directory(listing);
  writeFile(listing / "x.dat", fileWithTarget("9"));
  const int reader = ::open((listing / "x.dat").c_str(), O_RDONLY | O_CLOEXEC);
  const std::vector<TracedCall> calls = callsOfARun(listing, quibBinary());
  ::close(reader);
  ASSERT_FALSE(calls.empty()) << "strace listed no call of the run";

  std::atomic<int> putBack{0};
  const std::vector<std::string> failures = inParallel(calls.size(), [&](std::size_t i) {
    const Outcome outcome = tryKill(calls[i], root() / ("case" + std::to_string(i)), quibBinary());
    putBack += outcome.runFailed ? 1 : 0;
    return outcome.problems.empty() ? ""
                                    : calls[i].name + " #" + std::to_string(calls[i].occurrence) +
                                          ": " + outcome.problems;
  });
  ::testing::Test::RecordProperty("calls", static_cast<int>(calls.size()));
  ::testing::Test::RecordProperty("killsPutBack", putBack.load());
  EXPECT_GT(putBack.load(), 0) << "no kill left a rollback copy for the next run";
  for (const std::string& failure : failures) {
    ADD_FAILURE() << failure;
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SystemCallFaults, ::testing::ValuesIn(everyFsKind()),
                         [](const auto& info) { return fsName(info.param); });

}  // namespace
}  // namespace quib::test
