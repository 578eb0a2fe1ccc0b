// The few terminal capabilities the terminal display draws with, read from terminfo through
// ncurses' low-level interface (no curses screen is ever set up).
#pragma once

#include <memory>
#include <string>

namespace quib::host {

class Terminfo {
 public:
  // The entry of terminal type `type` for the terminal open on `fd`; none when the type is
  // unknown or cannot address the cursor, clear the screen and clear to the end of a line.
  static std::unique_ptr<Terminfo> load(const char* type, int fd);
  ~Terminfo();
  Terminfo(const Terminfo&) = delete;
  Terminfo& operator=(const Terminfo&) = delete;

  // Each appends the capability's bytes, without padding, to `out`.
  void moveTo(std::string& out, int row, int column) const;
  void clearAll(std::string& out) const;
  void clearToEndOfLine(std::string& out) const;
  void hideCursor(std::string& out) const;
  void showCursor(std::string& out) const;
  void plainAttributes(std::string& out) const;
  // ANSI colour numbers (0 black, 1 red, 2 green, 4 blue); nothing on a terminal without colour.
  void foreground(std::string& out, int colour) const;
  void background(std::string& out, int colour) const;
  void bright(std::string& out) const;

  // Writing the last column of a row wraps at once (no deferred wrap): the terminal's
  // bottom-right cell cannot be written without scrolling.
  bool wrapsAtOnce() const { return wrapsAtOnce_; }

 private:
  struct Entry;
  explicit Terminfo(std::unique_ptr<Entry> entry);
  std::unique_ptr<Entry> entry_;
  bool wrapsAtOnce_ = false;
};

}  // namespace quib::host
