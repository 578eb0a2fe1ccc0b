// The display drawn on the controlling terminal. The cells are kept in the text screen it extends;
// every change is drawn into a buffer that goes to the terminal when flushed, before anything
// else is written to the same terminal. Screen row r is terminal row r and screen column c is
// terminal column c; what lies outside the terminal is kept but not drawn.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "host/display/terminfo.hpp"
#include "host/display/text_screen.hpp"

namespace quib::host {

class TerminalDisplay : public TextScreen {
 public:
  // The display on /dev/tty; none when the process has no controlling terminal.
  static std::unique_ptr<TerminalDisplay> openControllingTerminal();
  ~TerminalDisplay() override;
  TerminalDisplay(const TerminalDisplay&) = delete;
  TerminalDisplay& operator=(const TerminalDisplay&) = delete;

  void setTextMode(std::uint8_t mode, std::uint8_t rows) override;
  void setCursorPosition(std::uint8_t row, std::uint8_t column) override;
  void setCursorShape(std::uint16_t shape) override;
  void blank(CellRect rect, std::uint8_t attribute) override;
  void scrollUp(CellRect rect, std::uint8_t attribute) override;
  void storeCells(std::uint8_t row, std::uint8_t column, std::span<const std::uint8_t> characters,
                  std::uint8_t attribute) override;
  void flush() override;
  bool placeCursorBelowScreen(bool outputBesides) override;

 private:
  struct Size {
    int rows = 25;
    int columns = 80;
  };
  TerminalDisplay(int fd, Size size, std::unique_ptr<Terminfo> terminfo, bool utf8);
  static Setup setupFor(Size size);

  void appendGlyph(std::string& out, std::uint8_t character) const;
  void useAttribute(std::uint8_t attribute);
  // Draws cells first to last (inclusive) of a screen row, as far as the terminal reaches.
  void drawSpan(std::uint8_t row, std::uint8_t first, std::uint8_t last);
  void drawRows(CellRect rect);
  // Without terminal capabilities the screen goes out as plain lines: the rows above the cursor
  // once it has left them, and with `partly` the cursor's row up to the cursor.
  void emitPlainLines(bool partly);
  // The first terminal row below the display cursor and below every cell drawn that is not a
  // blank; the terminal's height when that row is past its bottom.
  int firstRowBelowScreen() const;
  void writePending();

  int fd_;
  Size size_;
  std::unique_ptr<Terminfo> terminfo_;  // none: plain lines
  bool utf8_;
  std::string pending_;  // drawn, not yet written
  int shownAttribute_ = -1;
  bool cursorMoved_ = false;  // the terminal's cursor is not at the display cursor
  bool cursorHidden_ = false;
  bool shown_ = false;   // something the display drew has gone to the terminal
  int plainRow_ = 0;     // the row whose text goes out next, plain lines only
  int plainColumn_ = 0;  // how much of that row went out already
};

// Whether a locale name (language_TERRITORY.codeset@modifier) names the UTF-8 character set.
// The terminal's character set is read from the name the environment gives, not from a loaded
// locale: nothing is loaded at start, and a static program could not load the character set.
bool localeNameIsUtf8(std::string_view name);

// The display for this process: the controlling terminal when there is one, headless otherwise.
std::unique_ptr<DisplayAdapter> openDisplay();

}  // namespace quib::host
