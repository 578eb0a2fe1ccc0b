// The built binary on a real terminal: the report, the key prompt and the terminal afterwards.
#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/process.hpp"
#include "tests/support/tmux.hpp"

namespace quib::test {
namespace {

using namespace std::chrono_literals;

// The prompt's pause, and a margin, before a key may end the wait.
constexpr auto kPastThePause = 400ms;

std::string quibDirectory() {
  return std::filesystem::path(quibBinary()).parent_path().string();
}

TEST(RunFrameOnTerminal, ReportKeyPromptAndOneKeyThatIsNotEchoed) {
  Tmux tmux({80, 25, quibDirectory(), {}});
  const std::string before = (tmux.dir() / "before").string();
  const std::string after = (tmux.dir() / "after").string();
  // Typed while the shell still sleeps: in the terminal's buffer before the run starts.
  tmux.run("stty -g > " + before + "; sleep 1; ./quib ab; echo \"exit=$?\"; stty -g > " + after);
  tmux.type("zz");
  ASSERT_TRUE(tmux.waitForText("Hit any key to return to system")) << tmux.screenText();
  std::this_thread::sleep_for(kPastThePause);
  EXPECT_EQ(tmux.screenText().find("exit=255"), std::string::npos) << "typed-ahead keys ended it";

  tmux.type("q");
  ASSERT_TRUE(tmux.waitForText("exit=255")) << tmux.screenText();
  ASSERT_TRUE(Tmux::waitUntil([&] { return std::filesystem::exists(after); }));
  const std::vector<std::string> screen = tmux.screen();
  std::size_t report = 0;
  while (report < screen.size() && screen[report].find("Illegal") == std::string::npos)
    ++report;
  ASSERT_LT(report + 4, screen.size()) << tmux.screenText();
  EXPECT_TRUE(std::regex_match(
      screen[report],
      std::regex("Illegal function call in module QUIB01   at address [0-9A-F]{4}:[0-9A-F]{4}")))
      << screen[report];
  EXPECT_EQ(screen[report + 1], "");
  EXPECT_EQ(screen[report + 2], "Hit any key to return to system");
  // The key was not echoed; the line on standard error follows, then the shell.
  EXPECT_EQ(screen[report + 3].rfind("quib: Illegal function call: ", 0), 0u) << screen[report + 3];
  const std::size_t exitRow = std::find(screen.begin(), screen.end(), "exit=255") - screen.begin();
  EXPECT_NE(tmux.screenText().find("try quib --help)"), std::string::npos) << tmux.screenText();
  ASSERT_TRUE(Tmux::waitUntil([&] { return tmux.screen()[exitRow + 1] == "$"; }))
      << tmux.screenText();
  EXPECT_EQ(readFile(before), readFile(after));
  EXPECT_FALSE(readFile(before).empty());
}

}  // namespace
}  // namespace quib::test
