// Every system call of a run that rewrites a file fails in turn, at each of its occurrences, with
// each error it can meet, on each way the file is written: through a replacement, and in place
// (the file hard-linked, or held open by another program, or hard-linked on a file system that
// renames without replacing only by a link and an unlink). Whatever fails, the run ends by itself
// with 0 or 255; 0 with the new file byte for byte, 255 with the old one, its modification and
// access times as they were; a failed write or sync of the file is never reported as success, and
// the next normal run leaves nothing beside the file. A run that writes in place, killed at each
// of its calls in turn, is undone or completed by the next run, which ends 0.
#include <fcntl.h>
#include <sys/stat.h>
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
      // ESTALE: a network file system's answer for a file gone from under the handle.
      {"read", {"EIO", "EINTR", "ESTALE"}},
      {"pread64", {"EIO", "EINTR", "ESTALE"}},
      {"write", {"ENOSPC", "EDQUOT", "EFBIG", "EIO", "EINTR", "ESTALE"}},
      {"pwrite64", {"ENOSPC", "EDQUOT", "EFBIG", "EIO", "EINTR", "ESTALE"}},
      {"writev", {"ENOSPC", "EDQUOT", "EFBIG", "EIO", "EINTR"}},
      {"fsync", {"EIO", "ENOSPC", "EDQUOT", "EINVAL", "ESTALE"}},
      {"fdatasync", {"EIO", "ENOSPC", "EDQUOT", "EINVAL", "ESTALE"}},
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

// How the run writes the file: through a replacement, or in place because the file has a second
// hard link or another program holds it open; or in place on a file system that renames without
// replacing only by a link and an unlink, as NFS does (strace answers every renameat2 EINVAL, as
// such a file system answers RENAME_NOREPLACE).
enum class Way { replacement, hardLink, holder, linkedRenames };

bool isHardLinked(Way way) {
  return way == Way::hardLink || way == Way::linkedRenames;
}

// Strace's options that make the file system what `way` says, with the calls `traced` traced.
std::vector<std::string> straceFor(Way way, const std::string& traced) {
  if (way != Way::linkedRenames) return {"-e", "trace=" + traced};
  if (traced == "renameat2") return {"-e", "trace=renameat2"};
  return {"-e", "trace=renameat2," + traced, "-e", "inject=renameat2:error=EINVAL"};
}

std::string wayName(Way way) {
  switch (way) {
    case Way::replacement:
      return "replacement";
    case Way::hardLink:
      return "hardLink";
    case Way::holder:
      return "holder";
    case Way::linkedRenames:
      return "linkedRenames";
  }
  return "";
}

void PrintTo(Way way, std::ostream* out) {
  *out << wayName(way);
}

// Times no read of the file moves (an access time ahead of every other, as relatime leaves it).
constexpr timespec kAccessed{2000000000, 123};
constexpr timespec kModified{1500000000, 456};

// The old file in `dir`, its times pinned, set up for `way`; the other program's handle, for a
// holder, closed when it goes.
class OldFile {
 public:
  OldFile(const fs::path& dir, Way way) {
    writeFile(dir / "x.dat", fileWithTarget("9"));
    const timespec times[2] = {kAccessed, kModified};
    ::utimensat(AT_FDCWD, (dir / "x.dat").c_str(), times, 0);
    if (isHardLinked(way)) fs::create_hard_link(dir / "x.dat", dir / "link.dat");
    if (way == Way::holder) holder_ = ::open((dir / "x.dat").c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~OldFile() {
    if (holder_ >= 0) ::close(holder_);
  }
  OldFile(const OldFile&) = delete;
  OldFile& operator=(const OldFile&) = delete;

  // What the directory holds beside nothing else.
  static std::vector<std::string> entriesOf(Way way) {
    if (isHardLinked(way)) return {"link.dat", "x.dat"};
    return {"x.dat"};
  }

 private:
  int holder_ = -1;
};

// Why the file's times are not the pinned ones, or "".
std::string timesMoved(const fs::path& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  if (st.st_mtim.tv_sec != kModified.tv_sec || st.st_mtim.tv_nsec != kModified.tv_nsec) {
    return "the modification time moved; ";
  }
  if (st.st_atim.tv_sec != kAccessed.tv_sec || st.st_atim.tv_nsec != kAccessed.tv_nsec) {
    return "the access time moved; ";
  }
  return "";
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
std::vector<TracedCall> callsOfARun(const fs::path& dir, const std::string& binary, Way way) {
  const fs::path listing = dir.parent_path() / "calls.txt";
  ProcessOptions options;
  options.workingDirectory = dir.string();
  if (kSanitized) options.environment["ASAN_OPTIONS"] = "detect_leaks=0";
  options.args = {"-qq", "-y", "-o", listing.string()};
  if (way == Way::linkedRenames) {
    options.args.insert(options.args.end(), {"-e", "inject=renameat2:error=EINVAL"});
  }
  options.args.insert(options.args.end(), {binary, "x.dat", "+1"});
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
  bool counted = false;  // the injected run ended with 255; after a kill, the next run put back
  std::string problems;  // "" when every rule held
};

// A run of `binary` on x.dat in `dir` under strace, on the file system `way` says, `call`
// injected with `fault`.
ProcessOptions underStrace(const fs::path& dir, const std::string& binary, const TracedCall& call,
                           const std::string& fault, Way way) {
  ProcessOptions options;
  options.workingDirectory = dir.string();
  options.timeout = std::chrono::seconds(30);
  if (kSanitized) options.environment["ASAN_OPTIONS"] = "detect_leaks=0";
  options.args = {"-qq", "-o", "/dev/null"};
  const std::vector<std::string> fileSystem = straceFor(way, call.name);
  options.args.insert(options.args.end(), fileSystem.begin(), fileSystem.end());
  options.args.insert(options.args.end(),
                      {"-e", "inject=" + call.name + ":" + fault, binary, "x.dat", "+1"});
  return options;
}

// One injected failure in a fresh directory, then a normal run.
Outcome tryInjection(const Injection& injection, const fs::path& dir, const std::string& binary,
                     Way way) {
  fs::create_directory(dir);
  const std::string oldFile = fileWithTarget("9");
  const std::string newFile = fileWithTarget(" 10");
  std::string problems;
  bool failed = false;
  {
    const OldFile file(dir, way);
    ProcessOptions options = underStrace(
        dir, binary, injection.call,
        "error=" + injection.error + ":when=" + std::to_string(injection.call.occurrence), way);
    const ProcessResult r = runProcess("/usr/bin/strace", options);
    failed = r.exitCode == 255;
    const std::string now = readFile(dir / "x.dat");
    if (r.termSignal != 0 || (r.exitCode != 0 && r.exitCode != 255)) {
      problems += "ended with exit " + std::to_string(r.exitCode) + ", signal " +
                  std::to_string(r.termSignal) + " " + r.err + "; ";
    }
    if (now != oldFile && now != newFile) problems += "the file is neither old nor new; ";
    if (r.exitCode == 0 && now != newFile) problems += "success without the new file; ";
    if (r.exitCode == 255) {
      if (now != oldFile) problems += "failure with the new file; ";
      problems += timesMoved(dir / "x.dat");
    }
    if (isHardLinked(way) && readFile(dir / "link.dat") != now) {
      problems += "the other link holds other bytes; ";
    }
    if (r.exitCode == 0 &&
        mustFailTheRun(injection.call, dir.parent_path() / "listing", injection.error)) {
      problems += "success after a failed write or sync; ";
    }
    options.args = {"x.dat", "+1"};
    const ProcessResult next = runProcess(binary, options);
    if (next.exitCode != 0) problems += "the next run failed: " + next.out + next.err + "; ";
    if (entries(dir) != OldFile::entriesOf(way)) problems += "a stray is left after the next run; ";
  }
  fs::remove_all(dir);
  return {failed, problems};
}

// A run that writes the file in place, killed at `call`; then a normal run. The killed run may
// leave the file torn, but then its rollback copy is beside it: the next run puts the original
// back before it reads the file, and adds its own update. So the next run ends 0, the file one
// or two updates on (as the killed run's update was undone or done), nothing beside it.
Outcome tryKill(const TracedCall& call, const fs::path& dir, const std::string& binary, Way way) {
  fs::create_directory(dir);
  std::string problems;
  bool putBack = false;
  {
    const OldFile file(dir, way);
    ProcessOptions options =
        underStrace(dir, binary, call, "signal=KILL:when=" + std::to_string(call.occurrence), way);
    runProcess("/usr/bin/strace", options);
    options.args = {"x.dat", "+1"};
    const ProcessResult next = runProcess(binary, options);
    const std::string now = readFile(dir / "x.dat");
    putBack = next.err.find("put back") != std::string::npos;
    if (next.exitCode != 0) {
      problems += "the next run failed: " + next.out + next.err + "; ";
    } else if (now != fileWithTarget(" 10") && now != fileWithTarget(" 11")) {
      problems += "the next run's update is not on the old file or the killed run's; ";
    }
    if (entries(dir) != OldFile::entriesOf(way)) problems += "a stray is left after the next run; ";
  }
  fs::remove_all(dir);
  return {putBack, problems};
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
class SystemCallFaults : public ::testing::TestWithParam<std::tuple<FsKind, Way>> {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is missing";
    const std::string namespaceProblem = enterPrivateMountNamespace();
    if (!namespaceProblem.empty()) GTEST_SKIP() << namespaceProblem;
    scratch_.emplace(std::get<0>(GetParam()));
    if (!scratch_->unavailable().empty()) GTEST_SKIP() << scratch_->unavailable();
  }
  fs::path root() const { return scratch_->root(); }
  Way way() const { return std::get<1>(GetParam()); }

  // The calls of a normal run on the way of this case.
  std::vector<TracedCall> calls() {
    const fs::path listing = root() / "listing";
    fs::create_directory(listing);
    const OldFile file(listing, way());
    return callsOfARun(listing, quibBinary(), way());
  }

 private:
  std::optional<ScratchFs> scratch_;
};

TEST_P(SystemCallFaults, EveryFailureLeavesTheOldFileOrTheNew) {
  const std::vector<TracedCall> traced = calls();
  ASSERT_FALSE(traced.empty()) << "strace listed no call of the run";
  std::vector<Injection> injections;
  for (const TracedCall& call : traced) {
    const auto known = errorsOf().find(call.name);
    for (const std::string& error :
         known == errorsOf().end() ? std::vector<std::string>{"EIO"} : known->second) {
      injections.push_back({call, error});
    }
  }

  std::atomic<int> failedRuns{0};
  const std::vector<std::string> failures = inParallel(injections.size(), [&](std::size_t i) {
    const Outcome outcome =
        tryInjection(injections[i], root() / ("case" + std::to_string(i)), quibBinary(), way());
    failedRuns += outcome.counted ? 1 : 0;
    return outcome.problems.empty() ? "" : injections[i].label() + ": " + outcome.problems;
  });
  ::testing::Test::RecordProperty("calls", static_cast<int>(traced.size()));
  ::testing::Test::RecordProperty("injections", static_cast<int>(injections.size()));
  ::testing::Test::RecordProperty("runsThatFailed", failedRuns.load());
  ::testing::Test::RecordProperty("failures", static_cast<int>(failures.size()));
  EXPECT_GT(failedRuns.load(), 0) << "no injected failure reached the run: is strace injecting?";
  for (const std::string& failure : failures) {
    ADD_FAILURE() << failure;
  }
}

TEST_P(SystemCallFaults, AKillAtAnyCallOfAnInPlaceRunIsPutRightByTheNextRun) {
  if (way() == Way::replacement) GTEST_SKIP() << "a replacement leaves the old file or the new";
  const std::vector<TracedCall> traced = calls();
  ASSERT_FALSE(traced.empty()) << "strace listed no call of the run";

  std::atomic<int> putBack{0};
  const std::vector<std::string> failures = inParallel(traced.size(), [&](std::size_t i) {
    const Outcome outcome =
        tryKill(traced[i], root() / ("case" + std::to_string(i)), quibBinary(), way());
    putBack += outcome.counted ? 1 : 0;
    return outcome.problems.empty() ? ""
                                    : traced[i].name + " #" + std::to_string(traced[i].occurrence) +
                                          ": " + outcome.problems;
  });
  ::testing::Test::RecordProperty("calls", static_cast<int>(traced.size()));
  ::testing::Test::RecordProperty("killsPutBack", putBack.load());
  EXPECT_GT(putBack.load(), 0) << "no kill left a torn file for the next run to put back";
  for (const std::string& failure : failures) {
    ADD_FAILURE() << failure;
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SystemCallFaults,
                         ::testing::Combine(::testing::ValuesIn(everyFsKind()),
                                            ::testing::Values(Way::replacement, Way::hardLink,
                                                              Way::linkedRenames, Way::holder)),
                         [](const auto& info) {
                           return fsName(std::get<0>(info.param)) + "_" +
                                  wayName(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace quib::test
