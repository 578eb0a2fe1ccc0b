/*
 * Drives a shell by running one short-lived tmux client per command through runProcess, while the
 * server behind the socket keeps the shell alive between calls. Keys go in with send-keys, and the
 * pane's state comes back as text that screen and cursor parse. Sending a key does not wait for
 * the shell to react, so a caller polls with waitUntil or waitForText before judging the screen.
 */
#include "tests/support/tmux.hpp"

#include <sstream>
#include <stdexcept>
#include <thread>

namespace quib::test {

Tmux::Tmux(const TmuxOptions& options) : socket_((dir_ / "socket").string()), rows_(options.rows) {
  // The server reads this file when it starts, so it has to exist before new-session. A status
  // line would take a row from the pane.
  writeFile(dir_ / "tmux.conf",
            "set -g status off\n"
            "set -g default-terminal screen\n"
            "set -g history-limit 0\n"
            "set -g escape-time 0\n");
  environment_ = {
      {"LC_ALL", "C.UTF-8"}, {"SHELL", "/bin/sh"}, {"HISTFILE", "/dev/null"}, {"HOME", dir_.str()}};
  for (const auto& [name, value] : options.environment)
    environment_[name] = value;
  const ProcessResult started =
      tmux({"new-session", "-d", "-x", std::to_string(options.columns), "-y",
            std::to_string(options.rows), "-c", options.workingDirectory,
            "PS1='$ ' exec bash --norc --noprofile"});
  if (started.exitCode != 0) throw std::runtime_error("tmux did not start: " + started.err);
  // The prompt is "$ ", but screen strips trailing blanks, so the first row compares equal to "$".
  if (!waitUntil([this] { return screen().front() == "$"; })) {
    throw std::runtime_error("the shell in tmux shows no prompt:\n" + screenText());
  }
}

Tmux::~Tmux() {
  tmux({"kill-server"});
}

ProcessResult Tmux::tmux(std::vector<std::string> args) {
  ProcessOptions options;
  options.args = {"-u", "-S", socket_, "-f", (dir_ / "tmux.conf").string()};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.environment = environment_;
  options.timeout = std::chrono::seconds(10);
  return runProcess("/usr/bin/tmux", options);
}

void Tmux::type(const std::string& text) {
  // With -l the text is literal: "Enter" arrives as five letters, not as the key.
  tmux({"send-keys", "-l", text});
}

void Tmux::press(const std::string& key) {
  tmux({"send-keys", key});
}

void Tmux::run(const std::string& commandLine) {
  type(commandLine);
  press("Enter");
}

std::vector<std::string> Tmux::screen() {
  std::vector<std::string> rows;
  std::istringstream captured(tmux({"capture-pane", "-p"}).out);
  for (std::string row; std::getline(captured, row);) {
    // On an all-blank row the search gives npos, and npos + 1 wraps to 0, so the whole row is
    // erased.
    row.erase(row.find_last_not_of(' ') + 1);
    rows.push_back(row);
  }
  // Pads a short or failed capture with empty rows, so front() and any index below rows_ stay
  // valid.
  rows.resize(static_cast<std::size_t>(rows_));
  return rows;
}

std::string Tmux::screenText() {
  std::string text;
  for (const std::string& row : screen())
    text += row + "\n";
  return text;
}

void Tmux::recordOutput(const std::string& file) {
  tmux({"pipe-pane", "-o", "cat >> '" + file + "'"});
}

Tmux::Cursor Tmux::cursor() {
  std::istringstream reply(
      tmux({"display-message", "-p", "#{cursor_x} #{cursor_y} #{cursor_flag}"}).out);
  Cursor cursor;
  int visible = 0;
  reply >> cursor.column >> cursor.row >> visible;
  cursor.visible = visible != 0;
  return cursor;
}

bool Tmux::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so the condition is tried at least once even with a zero
    // timeout.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool Tmux::waitForText(const std::string& text, std::chrono::milliseconds timeout) {
  return waitUntil([&] { return screenText().find(text) != std::string::npos; }, timeout);
}

}  // namespace quib::test
