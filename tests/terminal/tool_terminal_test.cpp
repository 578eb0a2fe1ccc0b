// The whole tool on a real terminal: the screen it leaves, the cursor below it, and the key
// prompt after an error.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/process.hpp"
#include "tests/support/tmux.hpp"
#include "tests/support/tool_files.hpp"

namespace quib::test {
namespace {

using namespace std::chrono_literals;

const std::string kBanner = "Quib 1.0 - adds an amount to line 8";
const std::string kUsage = "Syntax : Quib \\wc30\\wcwork\\node1\\userinfo.dat +10 [Enter]";

TEST(ToolOnTerminal, ScreenTextThenTheShellBelowIt) {
  const struct {
    int columns;
    std::vector<std::string> rows;  // the screen text as the terminal shows it
  } cases[] = {
      {80, {"", kBanner, "", kUsage, ""}},
      {40, {"", kBanner, "", kUsage.substr(0, 40), kUsage.substr(40), ""}},
  };
  for (const auto& c : cases) {
    Tmux tmux({c.columns, 25, ".", {{"QUIB", quibBinary()}}});
    writeFile(tmux.dir() / "userinfo.dat", fileWithTarget("25"));
    tmux.run("cd " + tmux.dir().str() + " && clear && $QUIB userinfo.dat +10; echo \"exit=$?\"");
    ASSERT_TRUE(tmux.waitForText("exit=0")) << tmux.screenText();
    const std::vector<std::string> screen = tmux.screen();
    const std::size_t n = c.rows.size();
    ASSERT_GE(screen.size(), 25u);
    for (std::size_t row = 0; row < n; ++row) {
      EXPECT_EQ(screen[row], c.rows[row]) << c.columns << " columns, row " << row + 1;
    }
    EXPECT_EQ(screen[n], "exit=0") << "the shell goes on below the text\n" << tmux.screenText();
    for (std::size_t row = n + 2; row < screen.size(); ++row)
      EXPECT_EQ(screen[row], "") << row;
    ASSERT_TRUE(Tmux::waitUntil([&] { return tmux.cursor().visible; }));
    EXPECT_EQ(tmux.cursor().row, static_cast<int>(n) + 1) << "after the prompt below the text";
    EXPECT_EQ(readFile(tmux.dir() / "userinfo.dat"), fileWithTarget(" 35"));
  }
}

TEST(ToolOnTerminal, ErrorAfterTheScreenTextShowsReportAndKeyPrompt) {
  Tmux tmux({80, 25, ".", {{"QUIB", quibBinary()}}});
  tmux.run("cd " + tmux.dir().str() + " && $QUIB missing.dat +10; echo \"exit=$?\"");
  ASSERT_TRUE(tmux.waitForText("Hit any key to return to system")) << tmux.screenText();
  const std::vector<std::string> screen = tmux.screen();
  EXPECT_EQ(screen[1], kBanner);
  EXPECT_EQ(screen[3], kUsage);
  EXPECT_EQ(screen[5], "");
  EXPECT_EQ(screen[6].rfind("File not found in module QUIB01   at address ", 0), 0u) << screen[6];
  EXPECT_EQ(screen[8], "Hit any key to return to system");
  EXPECT_FALSE(tmux.cursor().visible) << "hidden until the run ends";
  std::this_thread::sleep_for(400ms);
  tmux.type("x");
  ASSERT_TRUE(tmux.waitForText("exit=255")) << tmux.screenText();
  ASSERT_TRUE(Tmux::waitUntil([&] { return tmux.cursor().visible; }));
}

// The line on standard error waits until the key has ended the run, and starts below the screen
// as it was at the key prompt: every row of it is still there, in order, scrolled up where the
// terminal has no room below (on a terminal of 8 rows the text reaches the bottom).
TEST(ToolOnTerminal, FailureLineBelowTheScreenOnceTheKeyEndsTheRun) {
  for (const int rows : {25, 8}) {
    Tmux tmux({80, rows, ".", {{"QUIB", quibBinary()}}});
    tmux.run("cd " + tmux.dir().str() + " && clear && $QUIB missing.dat +10; echo \"exit=$?\"");
    ASSERT_TRUE(tmux.waitForText("Hit any key to return to system")) << tmux.screenText();
    std::this_thread::sleep_for(400ms);
    const std::vector<std::string> atPrompt = tmux.screen();
    EXPECT_EQ(tmux.screenText().find("quib:"), std::string::npos) << "before the key\n"
                                                                  << tmux.screenText();
    const auto prompt =
        std::find(atPrompt.begin(), atPrompt.end(), "Hit any key to return to system");
    ASSERT_NE(prompt, atPrompt.end());
    const auto promptRow = static_cast<std::size_t>(prompt - atPrompt.begin());
    tmux.type("x");
    ASSERT_TRUE(tmux.waitForText("exit=255")) << tmux.screenText();
    // The rows up to the prompt, moved up by as many rows as the terminal scrolled, then the
    // line.
    const std::vector<std::string> after = tmux.screen();
    const auto movedPrompt = std::find(after.begin(), after.end(), *prompt);
    ASSERT_NE(movedPrompt, after.end()) << tmux.screenText();
    const auto scrolled = promptRow - static_cast<std::size_t>(movedPrompt - after.begin());
    for (std::size_t row = scrolled; row <= promptRow; ++row) {
      EXPECT_EQ(after[row - scrolled], atPrompt[row]) << rows << " rows, row " << row;
    }
    const auto line = std::find_if(movedPrompt, after.end(), [](const std::string& row) {
      return row.rfind("quib: missing.dat (", 0) == 0;
    });
    EXPECT_NE(line, after.end()) << "below the prompt\n" << tmux.screenText();
    EXPECT_NE(tmux.screenText().find("exit=255"), std::string::npos);
  }
}

// A run that ends normally gives the screen back with the cursor below its text: a note starts
// there, and the shell follows it.
TEST(ToolOnTerminal, NoteBelowTheScreenTextOfARunThatEndsNormally) {
  Tmux tmux({80, 25, ".", {{"QUIB", quibBinary()}}});
  writeFile(tmux.dir() / "short.dat", "1\r\n2\r\n3\r\n");
  tmux.run("cd " + tmux.dir().str() + " && clear && $QUIB short.dat +10; echo \"exit=$?\"");
  ASSERT_TRUE(tmux.waitForText("exit=0")) << tmux.screenText();
  const std::vector<std::string> screen = tmux.screen();
  EXPECT_EQ(screen[1], kBanner);
  EXPECT_EQ(screen[3], kUsage);
  EXPECT_EQ(screen[4], "");
  EXPECT_EQ(screen[5],
            "quib: short.dat: note: it has 3 lines: there is no line 8, and nothing is added");
  EXPECT_EQ(screen[6], "exit=0");
}

// The account on standard error follows a report that went to a file too, after the screen is
// given back, on the terminal's cleared screen.
TEST(ToolOnTerminal, FailureLineOnTheTerminalWhenTheReportIsElsewhere) {
  Tmux tmux({80, 25, ".", {{"QUIB", quibBinary()}}});
  tmux.run("cd " + tmux.dir().str() +
           " && clear && $QUIB missing.dat +10 > out.txt; echo \"exit=$?\"");
  ASSERT_TRUE(tmux.waitForText("exit=255")) << tmux.screenText();
  const std::string text = tmux.screenText();
  const std::size_t line = text.find("quib: missing.dat (");
  EXPECT_NE(line, std::string::npos) << text;
  EXPECT_LT(line, text.find("exit=255")) << text;
  EXPECT_EQ(text.find("File not found"), std::string::npos) << "the report went to the file\n"
                                                            << text;
  EXPECT_EQ(reported(readFile(tmux.dir() / "out.txt")), "File not found");
}

// A terminal type whose entry asks for padding (vt100's cursor motion and clear carry delays)
// gets none: padding would reach the terminal as NUL bytes.
TEST(ToolOnTerminal, NoPaddingReachesTheTerminal) {
  Tmux tmux({80, 25, ".", {{"QUIB", quibBinary()}}});
  writeFile(tmux.dir() / "userinfo.dat", fileWithTarget("25"));
  const std::string recorded = (tmux.dir() / "terminal.out").string();
  tmux.recordOutput(recorded);
  tmux.run("cd " + tmux.dir().str() + " && TERM=vt100 $QUIB userinfo.dat +10; echo \"exit=$?\"");
  ASSERT_TRUE(tmux.waitForText("exit=0")) << tmux.screenText();
  EXPECT_EQ(tmux.screen()[1], kBanner);
  ASSERT_TRUE(
      Tmux::waitUntil([&] { return readFile(recorded).find("exit=0") != std::string::npos; }));
  const std::string bytes = readFile(recorded);
  EXPECT_NE(bytes.find("\x1b[2;1H" + kBanner), std::string::npos) << "drawn through terminfo";
  EXPECT_EQ(bytes.find('\0'), std::string::npos);
}

// Another program holds the file's lock (flock(1) until the marker file goes): the screen text
// is on the terminal while the run waits for the lock, not only once the report follows.
TEST(ToolOnTerminal, ScreenTextShowsWhileTheRunWaitsForALock) {
  Tmux tmux({80, 25, ".", {{"QUIB", quibBinary()}}});
  writeFile(tmux.dir() / "userinfo.dat", fileWithTarget("25"));
  tmux.run("cd " + tmux.dir().str() +
           " && (flock userinfo.dat -c 'touch held; while [ -e held ]; do sleep 0.05; done' &)"
           " && until [ -e held ]; do sleep 0.02; done; clear; $QUIB userinfo.dat +10;"
           " echo \"exit=$?\"; rm held");
  ASSERT_TRUE(tmux.waitForText(kBanner)) << tmux.screenText();
  EXPECT_EQ(tmux.screenText().find("Permission denied"), std::string::npos)
      << "the banner came only with the report\n"
      << tmux.screenText();
  ASSERT_TRUE(tmux.waitForText("Hit any key to return to system")) << tmux.screenText();
  EXPECT_NE(tmux.screenText().find("Permission denied"), std::string::npos) << tmux.screenText();
  std::this_thread::sleep_for(400ms);  // past the prompt's pause, which discards earlier keys
  tmux.type("x");
  ASSERT_TRUE(tmux.waitForText("exit=255")) << tmux.screenText();
  EXPECT_EQ(readFile(tmux.dir() / "userinfo.dat"), fileWithTarget("25"));
}

// SIGTERM while the key prompt waits (cursor hidden, keyboard raw): the terminal gets its cursor
// and modes back, and the process dies of the signal.
TEST(ToolOnTerminal, TerminationRestoresTheTerminal) {
  Tmux tmux({80, 25, ".", {{"QUIB", quibBinary()}}});
  const std::string before = (tmux.dir() / "before").string();
  const std::string after = (tmux.dir() / "after").string();
  tmux.run("cd " + tmux.dir().str() + " && stty -g > " + before +
           " && $QUIB gone-by-term.dat +10; echo \"exit=$?\"; stty -g > " + after);
  ASSERT_TRUE(tmux.waitForText("Hit any key to return to system")) << tmux.screenText();
  EXPECT_FALSE(tmux.cursor().visible);
  ProcessOptions pgrep;
  pgrep.args = {"-f", "gone-by-term.dat"};
  const ProcessResult found = runProcess("/usr/bin/pgrep", pgrep);
  const pid_t pid = static_cast<pid_t>(std::stol(found.out));
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(tmux.waitForText("exit=143")) << tmux.screenText();
  ASSERT_TRUE(Tmux::waitUntil([&] { return std::filesystem::exists(after); }));
  EXPECT_TRUE(tmux.cursor().visible);
  EXPECT_EQ(readFile(before), readFile(after));
}

// CON as the file: its lines are typed with echo, Ctrl-D ends them, and the lines go back to the
// terminal with line 8 adjusted. The note on line 8's text comes below all of them, though the
// display does not follow what CON echoed and wrote.
TEST(ToolOnTerminal, ConsoleAsTheFileReadsTypedLinesUntilCtrlD) {
  Tmux tmux({80, 25, ".", {{"QUIB", quibBinary()}}});
  tmux.run("$QUIB CON +10; echo \"exit=$?\"");
  ASSERT_TRUE(tmux.waitForText("[Enter]")) << tmux.screenText();
  for (int line = 1; line <= 8; ++line) {
    tmux.type("line" + std::to_string(line));
    tmux.press("Enter");
  }
  ASSERT_TRUE(tmux.waitForText("line7")) << tmux.screenText();
  tmux.press("C-d");
  ASSERT_TRUE(tmux.waitForText("exit=0")) << tmux.screenText();
  const std::string screen = tmux.screenText();
  EXPECT_NE(screen.find("line8\n"), std::string::npos) << "typed lines are echoed\n" << screen;
  const std::size_t writtenBack = screen.find("\n 10\n");
  EXPECT_NE(writtenBack, std::string::npos) << "line 8 written back\n" << screen;
  EXPECT_GT(screen.find("quib: CON: note: line 8, \"line8\", is not a number"), writtenBack)
      << screen;
}

}  // namespace
}  // namespace quib::test
