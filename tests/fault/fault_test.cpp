// Quib under concurrent runs, kills, a full disk, refused access and hostile files: it keeps
// working, loses no update and never leaves a half-written file.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/process.hpp"
#include "tests/support/scratch_fs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_files.hpp"

namespace quib::test {
namespace {

namespace fs = std::filesystem;

// A run of quib in `dir` that is not waited for, in the bare environment a user's script might
// give it.
pid_t startQuib(const fs::path& dir, const std::vector<std::string>& args) {
  ProcessOptions options;
  options.args = args;
  options.workingDirectory = dir.string();
  options.cLocale = false;
  // The caller owns the returned pid and has to pass it to waitForExit, or the ended run stays a
  // zombie.
  return startProcess(quibBinary(), options);
}

TEST(Concurrency, FiftyRunsAtOnceLoseNoUpdate) {
  TempDir dir;
  writeFile(dir / "count.dat", fileWithTarget("1000"));
  // All fifty are started before the first is waited for, so that they overlap and compete for the
  // one file.
  std::vector<pid_t> runs;
  for (int i = 0; i < 50; ++i)
    runs.push_back(startQuib(dir.path(), {"count.dat", "+1"}));
  int added = 0;
  for (pid_t pid : runs) {
    const int code = waitForExit(pid);
    // A run either adds its one or gives up with 255, as a run does that cannot get the lock.
    EXPECT_TRUE(code == 0 || code == 255) << code;
    if (code == 0) ++added;
  }
  // The sum must match the exit codes: with 48 runs ending 0 the file holds " 1048". A lower
  // number is a lost update, a higher one an update by a run that reported failure. The rewritten
  // number gains a leading space.
  EXPECT_EQ(readFile(dir / "count.dat"), fileWithTarget(" " + std::to_string(1000 + added)));
  EXPECT_GE(added, 45) << "the bounded wait should let nearly every run through";
  ::testing::Test::RecordProperty("runsThatAdded", added);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"count.dat"});
}

TEST(Concurrency, ARunThatCannotGetTheLockChangesNothing) {
  TempDir dir;
  writeFile(dir / "count.dat", fileWithTarget("7"));
  // An flock belongs to the open file description, so this one conflicts with the lock the run
  // asks for through its own open. It is held until the run has ended; LOCK_NB keeps the test
  // itself from waiting.
  const int held = ::open((dir / "count.dat").c_str(), O_RDWR);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  ProcessOptions options;
  options.args = {"count.dat", "+1"};
  options.workingDirectory = dir.str();
  const ProcessResult r = runProcess(quibBinary(), options);
  ::close(held);
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(reported(r.out), "Permission denied");
  EXPECT_EQ(readFile(dir / "count.dat"), fileWithTarget("7"));
}

TEST(Crashes, AKilledRunLeavesTheOldFileOrTheNewOne) {
  TempDir dir;
  std::string contents = fileWithTarget("0");
  // About 5 KB of numbered lines behind the number, so that a write cut short or mixed with old
  // bytes shows in the comparison.
  for (int i = 0; i < 300; ++i)
    contents += "padding line " + std::to_string(i) + "\r\n";
  writeFile(dir / "crash.dat", contents);
  // The fixed seed repeats the same delays on each execution; 0 to 4 ms spreads the kills over
  // different moments of a run.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delayMicros(0, 4000);
  int value = 0;
  for (int i = 0; i < 300; ++i) {
    const pid_t pid = startQuib(dir.path(), {"crash.dat", "+1"});
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
    ::kill(pid, SIGKILL);
    // Reaped only after the kill, so the pid cannot have passed to another process, and before the
    // read, so nothing is still writing.
    waitForExit(pid);
    const std::string now = readFile(dir / "crash.dat");
    // The first file holds "0" without a space, each rewritten one has it: at value 3 the old file
    // holds " 3" and the new one " 4".
    const std::string oldFile = fileWithTarget(value == 0 ? "0" : " " + std::to_string(value));
    const std::string newFile = fileWithTarget(" " + std::to_string(value + 1));
    const std::string tail = contents.substr(fileWithTarget("0").size());
    // Fatal, because after any other contents `value` no longer says what the next round starts
    // from.
    ASSERT_TRUE(now == oldFile + tail || now == newFile + tail) << "after kill " << i;
    // The file alone decides whether the update counts, since a kill may land before the commit or
    // after it.
    if (now == newFile + tail) ++value;
  }
  ::testing::Test::RecordProperty("killsThatLeftTheNewFile", value);
  ProcessOptions options;
  options.args = {"crash.dat", "+1"};
  options.workingDirectory = dir.str();
  // One run left to finish: it must get past whatever the killed runs left, and only after it is
  // the directory checked for strays.
  EXPECT_EQ(runProcess(quibBinary(), options).exitCode, 0);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"crash.dat"}) << "no stray file";
}

// Runs `body` in a child in a private mount namespace; the child's exit code 0 means it passed,
// anything else is the message it wrote. Skips where the machine does not allow it.
void inPrivateMountNamespace(const std::function<std::string()>& body) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The fork confines the new namespace, and the mounts made in it, to the child.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    const std::string namespaceProblem = enterPrivateMountNamespace();
    // The verdict travels as text because a gtest failure recorded in the child would never reach
    // the parent's results.
    const std::string message = namespaceProblem.empty() ? body() : "skip: " + namespaceProblem;
    // An empty message writes nothing and exits 0. _exit runs no destructors, so the child does
    // not destroy its copies of the parent's objects, such as the caller's TempDir.
    if (::write(report[1], message.data(), message.size()) < 0) ::_exit(2);
    ::_exit(message.empty() ? 0 : 1);
  }
  ::close(report[1]);
  std::string message;
  char buffer[512];
  ssize_t n;
  // The read ends only when no write end is open, which is why the parent closes its own first.
  // Reading before waiting keeps a child with a long message from blocking on a full pipe.
  while ((n = ::read(report[0], buffer, sizeof buffer)) > 0)
    message.append(buffer, n);
  ::close(report[0]);
  waitForExit(pid);
  // The body may use the same prefix: "skip: cannot mount a tmpfs here" skips the test with the
  // text after the prefix.
  if (const std::string_view skip = "skip: "; message.rfind(skip, 0) == 0)
    GTEST_SKIP() << message.substr(skip.size());
  EXPECT_EQ(message, "");
}

TEST(FullDisk, DiskFullLeavesTheOriginalUntouched) {
  TempDir dir;
  inPrivateMountNamespace([&]() -> std::string {
    // Mounted over the temporary directory, so the files below share a 64 KiB limit.
    if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
      return "skip: cannot mount a tmpfs here";
    }
    std::string contents = fileWithTarget("25");
    for (int i = 0; i < 200; ++i)
      contents += "a line that takes some room\r\n";
    // Written first, while there is room for its nearly 6 KB; the filler, as large as the whole
    // file system, then takes what is left.
    writeFile(dir / "full.dat", contents);
    // Fill the rest of the file system.
    writeFile(dir / "filler", std::string(64 * 1024, 'x'));
    ProcessOptions options;
    options.args = {"full.dat", "+10"};
    options.workingDirectory = dir.str();
    const ProcessResult r = runProcess(quibBinary(), options);
    // Problems are gathered rather than returned at the first, so one failure shows them all; an
    // empty string is a pass.
    std::string problems;
    if (r.exitCode != 255) problems += "exit " + std::to_string(r.exitCode) + "; ";
    if (reported(r.out) != "Disk full") problems += "report: " + r.out + "; ";
    if (readFile(dir / "full.dat") != contents) problems += "the original changed; ";
    if (entries(dir.path()) != std::vector<std::string>{"filler", "full.dat"}) {
      problems += "a stray file was left; ";
    }
    ::umount(dir.path().c_str());
    return problems;
  });
}

// A run as an unprivileged user: the binary copied into a 0755 directory, the test directory
// given to that user.
class Unprivileged : public ::testing::Test {
 protected:
  TempDir binDir;
  TempDir dir;
  std::string binary;

  void SetUp() override {
    if (const std::string why = otherUsersUnavailable(); !why.empty()) GTEST_SKIP() << why;
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    binary = (binDir / "quib").string();
    // Copied because the unprivileged user may not be able to reach the build's own directory.
    fs::copy_file(quibBinary(), binary);
    ::chmod(binDir.path().c_str(), 0755);
    ::chmod(binary.c_str(), 0755);
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  }

  ProcessResult runAsNobody(std::vector<std::string> args) {
    ProcessOptions options;
    // setpriv changes the user and then executes the binary; what is appended after it goes to
    // quib, as in `quib ro.dat +10`.
    options.args = {"--reuid=65534", "--regid=65534", "--clear-groups", binary};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.workingDirectory = dir.str();
    return runProcess("/usr/bin/setpriv", options);
  }

  void give(const std::string& name, const std::string& contents, mode_t mode) {
    writeFile(dir / name, contents);
    ASSERT_EQ(::chown((dir / name).c_str(), 65534, 65534), 0);
    ::chmod((dir / name).c_str(), mode);
  }
};

TEST_F(Unprivileged, ReadOnlyAndUnreadableFilesAreRefusedAndKept) {
  // The directory belongs to the same user, who could replace either file by a rename, so the
  // refusal has to come from the file's own mode. 0444 denies the write, 0200 the read.
  give("ro.dat", fileWithTarget("25"), 0444);
  give("noread.dat", fileWithTarget("25"), 0200);
  for (const char* name : {"ro.dat", "noread.dat"}) {
    const ProcessResult r = runAsNobody({name, "+10"});
    EXPECT_EQ(r.exitCode, 255) << name;
    EXPECT_EQ(reported(r.out), "Path/File access error") << name << r.out << r.err;
    EXPECT_EQ(readFile(dir / name), fileWithTarget("25")) << name;
  }
}

TEST_F(Unprivileged, WritableFileInAReadOnlyDirectoryIsRewrittenInPlace) {
  give("inplace.dat", fileWithTarget("25"), 0644);
  struct stat before {};
  ::stat((dir / "inplace.dat").c_str(), &before);
  ::chmod(dir.path().c_str(), 0555);
  // With the directory at 0555 the user can neither create nor rename an entry, which leaves only
  // writing into the existing file.
  const ProcessResult r = runAsNobody({"inplace.dat", "+10"});
  ::chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(readFile(dir / "inplace.dat"), fileWithTarget(" 35"));
  struct stat after {};
  ::stat((dir / "inplace.dat").c_str(), &after);
  // A replacement renamed over the file would have brought another inode number.
  EXPECT_EQ(before.st_ino, after.st_ino) << "written in place";
}

TEST(HostileFiles, EachGivesAClearErrorOrACorrectRewrite) {
  std::string junk;
  std::mt19937 random(7);
  for (int i = 0; i < 5000; ++i)
    junk.push_back(static_cast<char>(random() & 0xFF));
  // Cycles through a NUL, a 0x1A and a line end. The NUL needs the counted string constructor, as
  // a plain "\0" literal would append nothing.
  std::string nulsAndMarks;
  for (int i = 0; i < 2000; ++i)
    nulsAndMarks += (i % 3 == 0) ? std::string(1, '\0') : (i % 3 == 1 ? "\x1a" : "\r\n");
  const struct {
    std::string name;
    std::string contents;
    std::vector<std::string> acceptable;  // "" for a normal end
  } cases[] = {
      {"binary junk", junk, {"", "Type mismatch", "Overflow"}},
      {"NUL and end-of-file marks", nulsAndMarks, {""}},
      {"one line of 200 KB", std::string(200 * 1024, 'x') + "\r\n", {"Illegal function call"}},
      {"40,000 empty lines",
       [] {
         std::string s;
         for (int i = 0; i < 40000; ++i)
           s += "\r\n";
         return s;
       }(),
       {"Overflow"}},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, so the entries check sees only what this run left.
    TempDir dir;
    writeFile(dir / "hostile.dat", c.contents);
    ProcessOptions options;
    options.args = {"hostile.dat", "+10"};
    options.workingDirectory = dir.str();
    const ProcessResult r = runProcess(quibBinary(), options);
    EXPECT_EQ(r.termSignal, 0) << c.name;
    // A normal end becomes "", so it passes only where the case lists "" as acceptable.
    const std::string error = r.exitCode == 0 ? "" : reported(r.out);
    EXPECT_NE(std::find(c.acceptable.begin(), c.acceptable.end(), error), c.acceptable.end())
        << c.name << ": " << error;
    if (r.exitCode != 0) {
      EXPECT_EQ(readFile(dir / "hostile.dat"), c.contents) << c.name;
    }
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"hostile.dat"}) << c.name;
  }
}

TEST(HostileFiles, DirectoriesFifosAndLinkLoopsAreRefusedWithoutBlocking) {
  TempDir dir;
  fs::create_directory(dir / "adir");
  ASSERT_EQ(::mkfifo((dir / "afifo").c_str(), 0644), 0);
  // Each link names the other, so resolving loop1 never reaches a file.
  fs::create_symlink("loop2", dir / "loop1");
  fs::create_symlink("loop1", dir / "loop2");
  for (const char* name : {"adir", "afifo", "loop1"}) {
    ProcessOptions options;
    options.args = {name, "+10"};
    options.workingDirectory = dir.str();
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here; the
    // timeout turns such a wait into a failure.
    options.timeout = std::chrono::seconds(10);
    const ProcessResult r = runProcess(quibBinary(), options);
    EXPECT_EQ(r.exitCode, 255) << name;
    EXPECT_FALSE(reported(r.out).empty()) << name << ": " << r.out;
  }
}

}  // namespace
}  // namespace quib::test
