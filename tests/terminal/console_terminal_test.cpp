// The console on a real terminal: the test driver runs console operations in a shell in tmux.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.hpp"
#include "tests/support/tmux.hpp"

namespace quib::test {
namespace {

const std::string kUsage = "Syntax : Quib \\wc30\\wcwork\\node1\\userinfo.dat +10 [Enter]";

std::string driverDirectory() {
  return std::filesystem::path(QUIB_CONSOLE_DRIVER).parent_path().string();
}

// The screen text of the tool, as driver arguments, quoted for the shell.
std::string screenTextOperations() {
  return "clear print= 'print=Quib 1.0 number adjuster' print= 'print=" + kUsage + "' print=";
}

struct Session {
  Session(int columns, int rows) : tmux({columns, rows, driverDirectory(), {}}) {}

  // Runs the driver (with `settings`, variables for its environment, before it), then shows its
  // exit code once it has ended.
  void runDriver(const std::string& operations, const std::string& redirection = "",
                 const std::string& settings = "") {
    tmux.run(settings + "./console_driver " + operations + redirection + "; echo \"exit=$?\"");
  }
  // The exit code shown (the typed command line names "exit=$?", never a number).
  bool waitForEnd() {
    return Tmux::waitUntil([this] {
      const auto rows = tmux.screen();
      return std::any_of(rows.begin(), rows.end(), [](const std::string& row) {
        return row.rfind("exit=", 0) == 0 && row.size() > 5 && std::isdigit(row[5]);
      });
    });
  }

  Tmux tmux;
};

// Sizes the screen text is shown on, with the rows it takes there.
struct SizeCase {
  int columns;
  int rows;
  std::vector<std::string> text;  // rows 1, 2, ... of the screen text
  // Test output names the case by its size, not by the bytes of the struct.
  friend void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.columns << 'x' << c.rows; }
};

class ConsoleOnTerminal : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ConsoleOnTerminal, ScreenTextHiddenCursorAndThePromptBelow) {
  const SizeCase& size = GetParam();
  Session s(size.columns, size.rows);
  s.runDriver(screenTextOperations() + " key");
  ASSERT_TRUE(s.tmux.waitForText("Quib 1.0")) << s.tmux.screenText();

  // While the run waits for its key: the text from the top row, everything else blank, and no
  // cursor to be seen.
  std::vector<std::string> expected(static_cast<std::size_t>(size.rows));
  std::copy(size.text.begin(), size.text.end(), expected.begin());
  ASSERT_TRUE(Tmux::waitUntil([&] { return s.tmux.screen() == expected; })) << s.tmux.screenText();
  EXPECT_FALSE(s.tmux.cursor().visible);

  s.tmux.type("k");
  ASSERT_TRUE(s.waitForEnd()) << s.tmux.screenText();
  // After the run: the cursor visible again on the row after the text, where the shell goes on.
  const auto next = static_cast<std::size_t>(size.text.size());
  expected[next] = "exit=0";
  expected[next + 1] = "$";
  ASSERT_TRUE(Tmux::waitUntil([&] { return s.tmux.screen() == expected; })) << s.tmux.screenText();
  EXPECT_EQ(s.tmux.cursor(), (Tmux::Cursor{2, static_cast<int>(next + 1), true}));
}

const std::string kBanner = "Quib 1.0 number adjuster";

INSTANTIATE_TEST_SUITE_P(
    Sizes, ConsoleOnTerminal,
    ::testing::Values(SizeCase{80, 25, {"", kBanner, "", kUsage, ""}},
                      SizeCase{80, 24, {"", kBanner, "", kUsage, ""}},
                      SizeCase{
                          40, 25, {"", kBanner, "", kUsage.substr(0, 40), kUsage.substr(40), ""}}),
    [](const auto& info) { return ::testing::PrintToString(info.param); });

TEST(ConsoleOnTerminal, ScrollingOn24RowsNeverScrollsTheTerminal) {
  Session s(80, 24);
  s.runDriver("clear lines=30 key");
  ASSERT_TRUE(s.tmux.waitForText("line 30")) << s.tmux.screenText();
  std::vector<std::string> expected(24);
  for (int i = 0; i < 23; ++i)
    expected[static_cast<std::size_t>(i)] = "line " + std::to_string(i + 8);
  ASSERT_TRUE(Tmux::waitUntil([&] { return s.tmux.screen() == expected; })) << s.tmux.screenText();
  s.tmux.type("k");
  ASSERT_TRUE(s.waitForEnd()) << s.tmux.screenText();
}

TEST(ConsoleOnTerminal, ReportBelowTheTextAndTheShellBelowTheReport) {
  Session s(80, 25);
  s.runDriver("clear print=hello raise=53");
  ASSERT_TRUE(s.tmux.waitForText("Hit any key to return to system")) << s.tmux.screenText();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the prompt's pause
  s.tmux.type("k");
  ASSERT_TRUE(s.waitForEnd()) << s.tmux.screenText();
  std::vector<std::string> expected(25);
  expected[0] = "hello";
  expected[2] = "File not found in module QUIB01   at address 0F6A:0061";
  expected[4] = "Hit any key to return to system";
  expected[5] = "quib: File not found";  // standard error, once the screen is given back
  expected[6] = "exit=255";
  expected[7] = "$";
  ASSERT_TRUE(Tmux::waitUntil([&] { return s.tmux.screen() == expected; })) << s.tmux.screenText();
  EXPECT_EQ(s.tmux.cursor(), (Tmux::Cursor{2, 7, true}));
}

TEST(ConsoleOnTerminal, PcGlyphsOnAUtf8Terminal) {
  Session s(80, 25);
  s.runDriver("clear 'print=\\x01\\xB0\\xDB\\x00\\x7F\\x1B|'");
  ASSERT_TRUE(s.waitForEnd()) << s.tmux.screenText();
  EXPECT_EQ(s.tmux.screen()[0], "\u263A\u2591\u2588 \u2302\u2190|");
}

TEST(ConsoleOnTerminal, QuestionMarksWithoutUtf8) {
  Session s(80, 25);
  s.runDriver("clear 'print=a\\x01\\xB0b'", "", "LC_ALL=C ");
  ASSERT_TRUE(s.waitForEnd()) << s.tmux.screenText();
  EXPECT_EQ(s.tmux.screen()[0], "a??b");
}

TEST(ConsoleOnTerminal, PlainLinesOnADumbTerminal) {
  Session s(80, 25);
  s.runDriver("clear print=one print=two", "", "TERM=dumb ");
  ASSERT_TRUE(s.waitForEnd()) << s.tmux.screenText();
  const std::vector<std::string> screen = s.tmux.screen();
  // Nothing was cleared: the command line stays, and the lines follow it.
  EXPECT_EQ(screen[0].rfind("$ TERM=dumb ./console_driver", 0), 0u) << s.tmux.screenText();
  EXPECT_EQ(screen[1], "one");
  EXPECT_EQ(screen[2], "two");
  EXPECT_EQ(screen[3], "exit=0");
}

TEST(ConsoleOnTerminal, RedirectedOutputStillClearsTheTerminal) {
  Session s(80, 25);
  const std::string file = (s.tmux.dir() / "out.txt").string();
  s.runDriver(screenTextOperations() + " key", " > " + file);
  ASSERT_TRUE(Tmux::waitUntil([&] { return !s.tmux.cursor().visible; })) << s.tmux.screenText();
  EXPECT_EQ(s.tmux.screen(), std::vector<std::string>(25)) << s.tmux.screenText();
  s.tmux.type("k");
  ASSERT_TRUE(s.waitForEnd()) << s.tmux.screenText();
  // The display cursor was never moved by the text: the shell goes on at the top row.
  EXPECT_EQ(s.tmux.screen()[0], "exit=0");
  const std::string out = readFile(file);
  EXPECT_EQ(out, "\r\nQuib 1.0 number adjuster\r\n\r\n" + kUsage + "\r\n\r\n");
  EXPECT_EQ(out.find('\x1B'), std::string::npos);
}

TEST(ConsoleWithoutTerminal, OnlyStandardOutputIsWritten) {
  ProcessOptions options;
  options.args = {"clear", "print=one", "print=" + std::string(100, 'x')};
  options.environment["TERM"] = "xterm";
  const ProcessResult r = runProcess(QUIB_CONSOLE_DRIVER, options);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "one\r\n" + std::string(100, 'x') + "\r\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace quib::test
