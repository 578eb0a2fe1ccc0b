// Quib on a FUSE file system: bindfs showing a directory of a tmpfs, in a private mount namespace,
// with its daemon forwarding locks to the directory beneath. A FUSE file is written in place, and
// a lock call the daemon does not answer (strace holds the daemon's call back) ends the run
// within the lock's bound, whatever the daemon does.
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/posix/file_systems.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scratch_fs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_files.hpp"

namespace quib::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kBindfs[] = "/usr/bin/bindfs";
constexpr char kStrace[] = "/usr/bin/strace";

bool isFuse(const fs::path& path) {
  struct statfs shown {};
  return ::statfs(path.c_str(), &shown) == 0 &&
         static_cast<std::uint32_t>(shown.f_type) == FUSE_SUPER_MAGIC;
}

// Whether every thread of process `pid` is traced.
bool everyThreadTraced(pid_t pid) {
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  bool any = false;
  for (const auto& task : fs::directory_iterator(tasks, error)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line) && !line.starts_with("TracerPid:")) {
    }
    if (line.empty() || std::stol(line.substr(10)) == 0) return false;
    any = true;
  }
  return any;
}

// A bindfs mount of a tmpfs directory, in this process's own mount namespace, whose daemon runs
// in the foreground as a child of the test.
class FuseMount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kBindfs, X_OK) != 0) GTEST_SKIP() << "bindfs is missing";
    if (const std::string why = enterPrivateMountNamespace(); !why.empty()) GTEST_SKIP() << why;
    if (::mount("quib-fuse-test", place_.path().c_str(), "tmpfs", 0, "size=8m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    fs::create_directory(beneath());
    fs::create_directory(shown());
    ProcessOptions options;
    options.args = {"-f", "--multithreaded", "--enable-lock-forwarding", beneath().string(),
                    shown().string()};
    daemon_ = startProcess(kBindfs, options);
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!isFuse(shown()) && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!isFuse(shown())) GTEST_SKIP() << "bindfs did not mount (no /dev/fuse here?)";
    writeFile(data(), fileWithTarget("9"));
  }

  void TearDown() override {
    releaseDaemon();
    if (daemon_ > 0) {
      ::umount2(shown().c_str(), MNT_DETACH);
      ::kill(daemon_, SIGTERM);
      waitForExit(daemon_);
    }
    ::umount2(place_.path().c_str(), MNT_DETACH);
  }

  fs::path beneath() const { return place_.path() / "beneath"; }
  fs::path shown() const { return place_.path() / "shown"; }
  fs::path data() const { return shown() / "x.dat"; }

  // The daemon's flock calls held back a minute each, as a server that does not answer.
  bool holdDaemonsLockCalls() {
    if (::access(kStrace, X_OK) != 0) return false;
    ProcessOptions options;
    options.args = {"-f", "-qq",
                    "-o", "/dev/null",
                    "-e", "trace=flock",
                    "-e", "inject=flock:delay_enter=60000000",
                    "-p", std::to_string(daemon_)};
    tracer_ = startProcess(kStrace, options);
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!everyThreadTraced(daemon_) && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return everyThreadTraced(daemon_);
  }

  // strace lets the daemon go: its held call returns, and whatever waits on it ends.
  void releaseDaemon() {
    if (tracer_ <= 0) return;
    ::kill(tracer_, SIGTERM);
    waitForExit(tracer_);
    tracer_ = 0;
  }

  ProcessResult run() {
    ProcessOptions options;
    options.workingDirectory = shown().string();
    options.args = {"x.dat", "+1"};
    if (kSanitized) options.environment["ASAN_OPTIONS"] = "detect_leaks=0";
    return runProcess(quibBinary(), options);
  }

 private:
  TempDir place_;
  pid_t daemon_ = 0;
  pid_t tracer_ = 0;
};

TEST_F(FuseMount, IsToldApartFromTheDiskBeneath) {
  const int onFuse = ::open(data().c_str(), O_RDONLY | O_CLOEXEC);
  const int beneathIt = ::open((beneath() / "x.dat").c_str(), O_RDONLY | O_CLOEXEC);
  host::posix::FileSystem fuse, local;
  EXPECT_EQ(host::posix::fileSystemOf(onFuse, fuse), 0);
  EXPECT_EQ(host::posix::fileSystemOf(beneathIt, local), 0);
  ::close(onFuse);
  ::close(beneathIt);
  EXPECT_EQ(fuse.kind, host::posix::FileSystemKind::fuse);
  EXPECT_EQ(fuse.type, "fuse");  // bindfs gives its mounts no subtype
  EXPECT_EQ(local.kind, host::posix::FileSystemKind::local);
}

TEST_F(FuseMount, FileIsWrittenInPlace) {
  struct stat before {};
  ::stat(data().c_str(), &before);
  const ProcessResult r = run();
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(readFile(data()), fileWithTarget(" 10"));
  struct stat after {};
  ::stat(data().c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
  EXPECT_EQ(entries(shown()), std::vector<std::string>{"x.dat"});
}

TEST_F(FuseMount, LockCallTheDaemonDoesNotAnswerEndsTheRunWithinTheBound) {
  if (!holdDaemonsLockCalls()) GTEST_SKIP() << "cannot hold the daemon back with strace here";
  const auto started = Clock::now();
  const ProcessResult r = run();
  const auto took = Clock::now() - started;
  // The daemon holds the call a minute; the run gives up after its bound of about two seconds.
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
  EXPECT_EQ(reported(r.out), "Permission denied");
  EXPECT_NE(r.err.find("did not answer the lock call"), std::string::npos) << r.err;
  releaseDaemon();
  EXPECT_EQ(readFile(data()), fileWithTarget("9"));
  // Once the daemon answers, the lock got late is given back: the next run takes it.
  const auto until = Clock::now() + std::chrono::seconds(10);
  ProcessResult next = run();
  while (next.exitCode != 0 && Clock::now() < until)
    next = run();
  EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
  EXPECT_EQ(readFile(data()), fileWithTarget(" 10"));
}

}  // namespace
}  // namespace quib::test
