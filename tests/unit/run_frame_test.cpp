/*
 * Sends small main routines through startRun on a fake DOS and checks the exit code, the text
 * written and the order of the recorded events. Most routines enter a service and then raise an
 * error or end the run, so that the report can be compared byte for byte with the call site
 * entered last. Failures are provoked during start-up, in the main routine and while files are
 * closed. The fake DOS keeps its output and events from run to run, so a test that loops clears
 * what it compares. The message table is tested on its own at the end, without a run.
 */
#include <new>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/messages.hpp"
#include "services/notes.hpp"
#include "services/run_frame.hpp"
#include "services/text_channel.hpp"
#include "tests/support/run_harness.hpp"

namespace quib {
namespace {

// Comes back in the reports as the offset in 0F6A:01A7.
constexpr CallSite kSite{0x01A7};

class RunFrameTest : public ::testing::Test {
 protected:
  test::FakeDos dos;
  host::HeadlessDisplay display;
  // Built from dos and display, so it has to be declared after both.
  host::Host host{dos, dos.files, display};

  // Goes through a whole run, start-up and closing included, and gives its exit code.
  int run(MainRoutine routine) { return startRun(host, routine); }
};

// enterService comes first because the report takes its address from the service entered last.
[[noreturn]] void raise53(Run& run) {
  enterService(run, kSite);
  raiseError(run, error::fileNotFound);
}
[[noreturn]] void raise1(Run& run) {
  enterService(run, kSite);
  raiseError(run, 1);
}
// endRun does not come back here; control returns to the test through startRun, with exit code 0.
[[noreturn]] void endNormally(Run& run) {
  endRun(run, kSite);
}

// Notes between the service entered last and its error, one of them out of memory.
[[noreturn]] void noteThenRaise53(Run& run) {
  enterService(run, kSite);
  noteForUser(run, "U.DAT", [] { return std::string("told"); });
  // The return type has to be written out: a lambda that only throws would otherwise return void.
  noteForUser(run, "U.DAT", []() -> std::string { throw std::bad_alloc(); });
  raiseError(run, error::fileNotFound);
}

// A note reaches the host and changes nothing of the run: the report names the call site of the
// service entered last, and a note memory ran out for is dropped, not reported.
TEST_F(RunFrameTest, NotesChangeNothingOfTheReport) {
  EXPECT_EQ(run(noteThenRaise53), 255);
  EXPECT_EQ(dos.output, "\r\nFile not found in module QUIB01   at address 0F6A:01A7\r\n");
  EXPECT_EQ(dos.userNotes, std::vector<std::string>{"U.DAT: told"});
}

TEST_F(RunFrameTest, ReportOfANumberedErrorByteForByte) {
  EXPECT_EQ(run(raise53), 255);
  EXPECT_EQ(dos.output, "\r\nFile not found in module QUIB01   at address 0F6A:01A7\r\n");
}

TEST_F(RunFrameTest, NumberWithoutTextIsUnprintable) {
  EXPECT_EQ(run(raise1), 255);
  EXPECT_EQ(dos.output, "\r\nUnprintable error in module QUIB01   at address 0F6A:01A7\r\n");
}

TEST_F(RunFrameTest, NormalEndWritesNothingAndExitsZero) {
  EXPECT_EQ(run(endNormally), 0);
  EXPECT_EQ(dos.output, "");
  EXPECT_EQ(std::count(dos.events.begin(), dos.events.end(), "pause"), 0);
}

TEST_F(RunFrameTest, OldDosGetsTheRCodedStartupForm) {
  dos.dosVersion = {2, 0};
  // endNormally would exit with 0 if it were reached, so 255 shows that start-up refused version
  // 2.0.
  EXPECT_EQ(run(endNormally), 255);
  EXPECT_EQ(dos.output, "\r\nrun-time error R6004\r\n- DOS 2.10 or later required");
}

TEST_F(RunFrameTest, DosOneReturnsAtOnceWithoutAWord) {
  dos.dosVersion = {1, 10};
  // raise53 would write a report and exit with 255; 0 and no output show that the main routine was
  // not reached.
  EXPECT_EQ(run(raise53), 0);
  EXPECT_EQ(dos.output, "");
}

TEST_F(RunFrameTest, StartupFailuresWithoutRCodeShowTheBareTextAndExit255) {
  const struct {
    std::uint32_t memory;
    std::string text;
  } cases[] = {{4000, "Out of memory"}, {6000, "Out of memory"}};
  for (const auto& c : cases) {
    dos.output.clear();
    dos.memory = c.memory;
    // An error in the main routine also exits with 255, so it is the bare text, without module and
    // address, that places the failure in start-up.
    EXPECT_EQ(run(raise53), 255) << c.memory;
    EXPECT_EQ(dos.output, c.text) << c.memory;
  }
}

TEST_F(RunFrameTest, KeyPromptOnlyWhenBothHandlesAreTheConsole) {
  const struct {
    bool in, out, prompt;
  } cases[] = {
      {true, true, true}, {false, true, false}, {true, false, false}, {false, false, false}};
  for (const auto& c : cases) {
    dos.output.clear();
    dos.events.clear();
    dos.stdinIsConsole = c.in;
    dos.stdoutIsConsole = c.out;
    EXPECT_EQ(run(raise53), 255);
    const std::string report = "\r\nFile not found in module QUIB01   at address 0F6A:01A7\r\n";
    // The prompt has its own line break in front, so a blank line separates it from the report.
    EXPECT_EQ(dos.output, c.prompt ? report + "\r\nHit any key to return to system\r\n" : report);
  }
}

TEST_F(RunFrameTest, KeyPromptDiscardsWhatWasTypedAheadAndReadsOneKey) {
  dos.stdinIsConsole = dos.stdoutIsConsole = true;
  dos.typedAhead = "xyz";
  dos.keysLater = {0x03, 'q'};  // Ctrl-C counts as the key; the rest is discarded
  EXPECT_EQ(run(raise53), 255);
  // Only the end of the event list matters here; start-up and closing record events of their own
  // before it.
  const std::vector<std::string> tail(dos.events.end() - 4, dos.events.end());
  // "key 3" is the Ctrl-C. Had the typed-ahead "xyz" survived the first flush, the key read would
  // have been the x. The last flush removes the q.
  EXPECT_EQ(tail, (std::vector<std::string>{"pause", "flushAndReadKey", "key 3", "flushKeyboard"}));
  EXPECT_TRUE(dos.keysLater.empty());
}

// The locks go once the channels are closed, whether the run ends well or waits at the prompt.
TEST_F(RunFrameTest, FileLocksAreGivenUpBeforeTheKeyPrompt) {
  dos.stdinIsConsole = dos.stdoutIsConsole = true;
  for (const auto routine : {endNormally, raise53}) {
    // Events of the previous routine would make the count below 2 instead of 1.
    dos.events.clear();
    run(routine);
    EXPECT_EQ(std::count(dos.events.begin(), dos.events.end(), "releaseFileLocks"), 1);
    const auto released = std::find(dos.events.begin(), dos.events.end(), "releaseFileLocks");
    // The search stops at the release and returns that position when no pause stands before it.
    // This also holds for endNormally, which never pauses.
    EXPECT_EQ(std::find(dos.events.begin(), released, "pause"), released);
  }
}

// Only leading blanks are dropped: "x " keeps its trailing one. A value with nothing left after
// that writes nothing at all, not even a line end.
TEST_F(RunFrameTest, No87EchoesItsValueAfterLeadingBlanks) {
  const struct {
    std::string value, echoed;
  } cases[] = {{"  math off", "math off\r\n"}, {"", ""}, {"   ", ""}, {"x ", "x \r\n"}};
  for (const auto& c : cases) {
    dos.output.clear();
    dos.environment["NO87"] = c.value;
    EXPECT_EQ(run(endNormally), 0);
    EXPECT_EQ(dos.output, c.echoed) << c.value;
  }
}

TEST_F(RunFrameTest, StartupDisablesBreakAndInstallsTheCriticalErrorHandler) {
  EXPECT_EQ(run(endNormally), 0);
  // The signals must be set up before any other recorded step.
  EXPECT_EQ(dos.events.front(), "setUpSignals");
  EXPECT_EQ(dos.files.criticalHandler, nullptr) << "restored at the end of the run";
}

// A DOS whose host runs out of memory at one chosen step; allocations throw std::bad_alloc.
class OutOfMemoryDos : public test::FakeDos {
 public:
  // Selects which override throws: startUp the reading of the environment, close the closing of a
  // file. The other one behaves as in the base class.
  enum class Step { startUp, close } failingStep;
  explicit OutOfMemoryDos(Step step) : failingStep(step) {}

  std::optional<std::string> environmentValue(std::string_view name) override {
    // The environment is read before the main routine starts, so a throw here falls into the
    // start-up phase.
    if (failingStep == Step::startUp) throw std::bad_alloc();
    return FakeDos::environmentValue(name);
  }
};

// Its file half, for the step that closes a file.
class OutOfMemoryFiles : public test::MemoryFiles {
 public:
  // Passes on the event list of dos, so both halves record into one sequence. It also keeps a
  // reference to dos, which therefore has to outlive it.
  explicit OutOfMemoryFiles(OutOfMemoryDos& dos) : MemoryFiles(dos.events), dos_(dos) {}

  host::DosReply close(std::uint16_t handle) override {
    // Throws before the base class is called, so the file stays open and a further attempt to
    // close it fails again.
    if (dos_.failingStep == OutOfMemoryDos::Step::close) throw std::bad_alloc();
    return MemoryFiles::close(handle);
  }

 private:
  OutOfMemoryDos& dos_;
};

// An allocation that fails is error 7 wherever it fails: the bare text before the main routine,
// the report at the call site after, once even when it fails in every close; always exit 255.
TEST(RunFrameOutOfMemoryTest, AnAllocationFailureIsErrorSevenInTheFormOfItsPhase) {
  const std::string runForm = "\r\nOut of memory in module QUIB01   at address 0F6A:01A7\r\n";
  const struct {
    const char* where;
    OutOfMemoryDos::Step step;
    MainRoutine routine;
    std::string output;
  } cases[] = {
      {"start-up", OutOfMemoryDos::Step::startUp, endNormally, "Out of memory"},
      {"main routine", OutOfMemoryDos::Step::close,
       [](quib::Run& run) {
         // Gives the report its address. The exception after it is thrown by the routine itself;
         // the step is close only so that start-up gets through.
         enterService(run, kSite);
         throw std::bad_alloc();
       },
       runForm},
      {"closing at the end", OutOfMemoryDos::Step::close,
       [](quib::Run& run) {
         // The open channel is what makes endRun close a file, and that is where the allocation
         // fails. A run that was ending normally thus still reports and exits with 255.
         openChannel(run, kSite, makeTemporary(run, "out.txt"), 1, ChannelMode::output);
         endRun(run, kSite);
       },
       runForm},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so neither output nor open files carry over.
    OutOfMemoryDos dos(c.step);
    OutOfMemoryFiles files(dos);
    host::HeadlessDisplay display;
    host::Host host{dos, files, display};
    EXPECT_EQ(startRun(host, c.routine), 255) << c.where;
    EXPECT_EQ(dos.output, c.output) << c.where;
  }
}

// A number the table does not know falls back to "Unprintable error", whether it is small, like 8,
// or large, like 1234h. The key prompt is stored without line breaks, which the run adds around
// it, whereas the R6002 text carries its own.
TEST(MessageTableTest, GroupZeroIsLookedUpUnderGroupSixteen) {
  const struct {
    ErrorNumber number;
    std::string_view text;
  } cases[] = {
      {5, "Illegal function call"},
      {53, "File not found"},
      {61, "Disk full"},
      {70, "Permission denied"},
      {75, "Path/File access error"},
      {255, "Unprintable error"},
      {1, "Unprintable error"},
      {8, "Unprintable error"},
      {254, "Unprintable error"},
      {0x9802, "Out of memory"},
      {0x8007, "Hit any key to return to system"},
      {0x9A02, "R6002\r\n- floating point not loaded\r\n"},
      {0x1234, "Unprintable error"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(messageText(c.number), c.text) << c.number;
}

TEST(MessageTableTest, EveryNumberedCodeWithoutTextIsExactlyTheListedOnes) {
  std::string unprintable;
  // Stops at 254 because "Unprintable error" is the proper text of 255 and would be counted as
  // missing.
  for (int code = 1; code <= 254; ++code) {
    if (messageText(static_cast<ErrorNumber>(code)) == "Unprintable error") {
      unprintable += std::to_string(code) + " ";
    }
  }
  std::string expected = "1 8 12 15 17 18 21 22 23 26 ";
  // The gaps between the ranges are the codes that do have a text: 27 and 40 here, for example,
  // and 80 as the highest below 255.
  for (int code = 28; code <= 39; ++code)
    expected += std::to_string(code) + " ";
  for (int code = 41; code <= 49; ++code)
    expected += std::to_string(code) + " ";
  expected += "60 65 66 77 78 79 ";
  for (int code = 81; code <= 254; ++code)
    expected += std::to_string(code) + " ";
  // Comparing one joined string shows all differing codes in a single failure.
  EXPECT_EQ(unprintable, expected);
}

}  // namespace
}  // namespace quib
