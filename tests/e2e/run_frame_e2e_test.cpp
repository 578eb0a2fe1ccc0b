// The built binary, started apart from any terminal, with its standard output redirected.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_files.hpp"

namespace quib::test {
namespace {

namespace fs = std::filesystem;

ProcessResult quib(const TempDir& dir, std::vector<std::string> args, ProcessOptions options = {}) {
  options.args = std::move(args);
  options.workingDirectory = dir.str();
  return runProcess(quibBinary(), options);
}

const std::regex kReport(
    "\r\n([^\r\n]*) in module QUIB01   at address [0-9A-F]{4}:[0-9A-F]{4}\r\n");

TEST(RunFrameEndToEnd, ShortTailReportsIllegalFunctionCallWithoutPrompt) {
  TempDir dir;
  const ProcessResult r = quib(dir, {"ab"});
  EXPECT_EQ(r.exitCode, 255);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, kReport)) << r.out;
  EXPECT_EQ(m[1], "Illegal function call");
  EXPECT_EQ(r.err,
            "quib: Illegal function call: the command line is shorter than the three characters "
            "of an amount (usage: quib FILE AMOUNT; try quib --help)\n");
}

TEST(RunFrameEndToEnd, No87EchoesItsValueFirst) {
  TempDir dir;
  ProcessOptions options;
  options.environment["NO87"] = "  coprocessor off";
  const ProcessResult r = quib(dir, {"ab"}, options);
  EXPECT_EQ(r.out.rfind("coprocessor off\r\n\r\nIllegal function call", 0), 0u) << r.out;
}

// Redirected output is written in blocks: an echo several blocks long, whose digits would show
// a block lost, repeated or out of order, then the screen text and the report of a failed run.
TEST(RunFrameEndToEnd, OutputLongerThanABlockKeepsEveryByteInOrder) {
  TempDir dir;
  std::string value;
  for (int i = 0; value.size() < 10000; ++i)
    value += std::to_string(i) + ",";
  ProcessOptions options;
  options.environment["NO87"] = value;
  const ProcessResult r = quib(dir, {"missing.dat", "+10"}, options);
  EXPECT_EQ(r.exitCode, 255);
  const std::string screen =
      "\r\nQuib 1.0 - adds an amount to line 8\r\n\r\n"
      "Syntax : Quib \\wc30\\wcwork\\node1\\userinfo.dat +10 [Enter]\r\n\r\n";
  ASSERT_EQ(r.out.substr(0, value.size() + 2 + screen.size()), value + "\r\n" + screen);
  std::smatch m;
  const std::string rest = r.out.substr(value.size() + 2 + screen.size());
  ASSERT_TRUE(std::regex_match(rest, m, kReport)) << rest;
  EXPECT_EQ(m[1], "File not found");
}

TEST(RunFrameEndToEnd, TailOver126CharactersIsRefusedBeforeTheRun) {
  TempDir dir;
  const ProcessResult r = quib(dir, {std::string(120, 'a'), "+10000"});
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("126"), std::string::npos);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST(RunFrameEndToEnd, UnreadPipeAndClosedInputStillEndTheRun) {
  TempDir dir;
  ProcessOptions unread;
  unread.output = ProcessOptions::Output::unreadPipe;
  EXPECT_EQ(quib(dir, {"ab"}, unread).exitCode, 255);
  EXPECT_EQ(quib(dir, {"ab"}, unread).termSignal, 0);
  ProcessOptions closed;
  closed.input = ProcessOptions::Input::closed;
  const ProcessResult r = quib(dir, {"ab"}, closed);
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_TRUE(std::regex_match(r.out, kReport)) << r.out;
}

// A process that cannot be made ready for a run (a closed standard handle that /dev/null cannot
// fill, signals that cannot be set up) is refused with one line and nothing else written or
// touched.
TEST(RunFrameEndToEnd, AStartThatCannotBeMadeReadyIsRefusedWithOneLine) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is missing";
  const struct {
    std::vector<std::string> injection;
    std::string line;
    // A sanitizer's run-time sets up signals of its own before the program, and dies when it
    // cannot.
    bool endsASanitizer;
  } cases[] = {
      {{"-P", "/dev/null", "-e", "trace=openat", "-e", "inject=openat:error=EACCES"},
       "quib: cannot start: /dev/null: Permission denied\n",
       false},
      {{"-e", "trace=rt_sigaction", "-e", "inject=rt_sigaction:error=EINVAL"},
       "quib: cannot start: signals: Invalid argument\n",
       true},
  };
  for (const auto& c : cases) {
    if (kSanitized && c.endsASanitizer) continue;
    TempDir dir;
    writeFile(dir / "x.dat", fileWithTarget("9"));
    ProcessOptions options;
    options.args = {"x.dat", "+1"};
    options.workingDirectory = dir.str();
    options.input = ProcessOptions::Input::closed;
    const ProcessResult r = runWithFaults(quibBinary(), options, c.injection);
    EXPECT_EQ(r.exitCode, 255) << c.line;
    EXPECT_EQ(r.err, c.line);
    EXPECT_EQ(r.out, "") << c.line;
    EXPECT_EQ(readFile(dir / "x.dat"), fileWithTarget("9")) << c.line;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1) << c.line;
  }
}

// Under nohup a hang-up ends nothing: sent while the run waits for a file another program holds,
// it leaves the run to fail as it would without it, with a sharing violation after the wait.
// Without nohup the same hang-up ends the run, file untouched.
TEST(RunFrameEndToEnd, AHangUpIgnoredAtStartStaysIgnored) {
  const struct {
    bool underNohup;
    int ending;  // exit code, or minus the signal
  } cases[] = {{true, 255}, {false, -SIGHUP}};
  for (const auto& c : cases) {
    TempDir dir;
    writeFile(dir / "x.dat", fileWithTarget("9"));
    const int holder = ::open((dir / "x.dat").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    ProcessOptions options;
    options.args = {"x.dat", "+1"};
    options.workingDirectory = dir.str();
    options.outputFile = "out.txt";
    if (c.underNohup) options.args.insert(options.args.begin(), quibBinary());
    // The run has opened the file (which nothing else opens meanwhile) and waits for the lock.
    const int opens = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(opens, (dir / "x.dat").c_str(), IN_OPEN);
    const pid_t run = startProcess(c.underNohup ? "/usr/bin/nohup" : quibBinary(), options);
    pollfd opened{opens, POLLIN, 0};
    const bool waiting = ::poll(&opened, 1, 10'000) == 1;
    ::close(opens);
    EXPECT_TRUE(waiting) << c.underNohup;
    ::kill(run, SIGHUP);
    EXPECT_EQ(waitForExit(run), c.ending) << c.underNohup;
    ::close(holder);
    EXPECT_EQ(readFile(dir / "x.dat"), fileWithTarget("9")) << c.underNohup;
    if (c.underNohup) {
      EXPECT_EQ(reported(readFile(dir / "out.txt")), "Permission denied");
    }
  }
}

// The binary under address-space limits from where the C library cannot start up (it ends with
// a fatal error of its own, the dynamic loader ends with 127, or it dies of a signal before the
// program's own code runs) to where the run succeeds: from the first limit at
// which the program itself runs, every run ends with the start-up form of "Out of memory" or a
// run-form report and exit 255, leaving the file as it was, or with the file rewritten.
TEST(RunFrameEndToEnd, MemoryLimitsEndInOutOfMemoryNeverInASignal) {
  if (kSanitized) {
    GTEST_SKIP() << "the address sanitizer reserves far more address space than any limit here";
  }
  TempDir dir;
  const std::string before = "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n25\r\n";
  const std::regex runForm(
      "(\r\n[^\r\n]*)*\r\nOut of memory in module QUIB01   at address [0-9A-F]{4}:[0-9A-F]{4}\r\n");
  bool startedOnce = false;
  int startupForms = 0;
  for (int kilobytes = 1024; kilobytes <= 8192; kilobytes += 8) {
    writeFile(dir / "u.dat", before);
    ProcessOptions options;
    options.args = {"--as=" + std::to_string(kilobytes * 1024), quibBinary(), "u.dat", "+10"};
    options.workingDirectory = dir.str();
    const ProcessResult r = runProcess("/usr/bin/prlimit", options);
    const std::string limit = std::to_string(kilobytes) + " KB: ";
    // The C library's own start-up fails with a fatal error of its own or the loader's, or dies
    // in it.
    if (r.termSignal != 0 || r.err.rfind("Fatal glibc error", 0) == 0 ||
        (r.exitCode == 127 && r.out.empty())) {
      EXPECT_FALSE(startedOnce) << limit << "signal " << r.termSignal << " " << r.err;
      EXPECT_EQ(readFile(dir / "u.dat"), before) << limit;
      continue;
    }
    startedOnce = true;
    if (r.exitCode == 0) {
      EXPECT_EQ(readFile(dir / "u.dat"), "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n 35\r\n") << limit;
      break;
    }
    EXPECT_EQ(r.exitCode, 255) << limit << r.out << r.err;
    EXPECT_TRUE(r.out == "Out of memory" || std::regex_match(r.out, runForm)) << limit << r.out;
    // A run that fails never writes what it kept, wherever memory ran out.
    EXPECT_EQ(readFile(dir / "u.dat"), before) << limit;
    if (r.out == "Out of memory") ++startupForms;
  }
  EXPECT_TRUE(startedOnce);
  EXPECT_GT(startupForms, 0) << "no limit let the binary start and then fail to allocate";
}

TEST(RunFrameEndToEnd, AnyArgumentBytesGiveADocumentedEnd) {
  TempDir dir;
  const std::vector<std::vector<std::string>> cases = {
      {"\t"},
      {"\x80\xff"},
      {"a\tb"},
      {"\x01\x02\x03\x1a"},
      {std::string(126, '\xe9').substr(0, 125)},
      {""},
      {" ", " "},
      {"\r"},
      {"ab\rcdefg"},
  };
  for (const auto& args : cases) {
    const ProcessResult r = quib(dir, args);
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 255) << r.exitCode;
    if (r.exitCode == 255) {
      EXPECT_TRUE(std::regex_search(r.out, kReport)) << r.out;
    }
  }
}

}  // namespace
}  // namespace quib::test
