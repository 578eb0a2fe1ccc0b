// A shell in a real terminal of a given size, for terminal tests: a private tmux server (its own
// socket in a temporary directory, no user configuration, no status line), driven by keys and
// read back by capturing the pane. Everything is torn down with the object.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace quib::test {

struct TmuxOptions {
  int columns = 80;
  int rows = 25;
  std::string workingDirectory = ".";
  // Added to the shell's environment (besides a fixed PATH and a UTF-8 locale).
  std::map<std::string, std::string> environment;
};

class Tmux {
 public:
  // Starts an interactive shell whose prompt is "$ " and waits for its first prompt.
  explicit Tmux(const TmuxOptions& options);
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  void type(const std::string& text);        // the characters, as typed
  void press(const std::string& key);        // a key by its tmux name: Enter, Escape, C-c
  void run(const std::string& commandLine);  // typed, then Enter

  // The pane's rows, top to bottom, trailing blanks removed.
  std::vector<std::string> screen();
  struct Cursor {
    int column = -1;
    int row = -1;
    bool visible = false;
    bool operator==(const Cursor&) const = default;
  };
  Cursor cursor();

  // Polls `done` until it holds or the time is up; answers whether it held.
  static bool waitUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool waitForText(const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string screenText();  // the rows joined by newlines, for failure messages
  // From now on, every byte written to the terminal is also appended to `file`, as it came.
  void recordOutput(const std::string& file);

  const TempDir& dir() const { return dir_; }

 private:
  ProcessResult tmux(std::vector<std::string> args);

  TempDir dir_;
  std::string socket_;
  std::map<std::string, std::string> environment_;
  int rows_;
};

}  // namespace quib::test
