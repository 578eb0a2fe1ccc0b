// The console: the PC text screen, or standard output while it is redirected away from the
// console. Rows and columns of the console are 1-based.
#pragma once

#include <cstdint>

#include "host/display/display.hpp"
#include "services/call_site.hpp"
#include "services/strings.hpp"

namespace quib {

struct Run;

inline constexpr std::uint8_t kNormalAttribute = 0x07;  // light grey on black

struct ConsoleState {
  std::uint8_t mode = host::videoMode::text80;  // the text mode chosen at start-up
  std::uint8_t columns = 80;
  std::uint8_t rows = 25;
  std::uint8_t textTop = 1;
  std::uint8_t textBottom = 24;
  std::uint8_t textWidth = 80;
  std::uint8_t bottomRow = 25;
  // cursorColumn = textWidth + 1: the current row is full, the next character starts a new line.
  std::uint8_t cursorRow = 1;
  std::uint8_t cursorColumn = 1;
  std::uint8_t textAttribute = kNormalAttribute;
  std::uint8_t fillAttribute = kNormalAttribute;
  std::uint16_t startShape = host::cursorShape::normalColour;
  bool takenOver = false;
  bool scrollPending = false;
  bool modeChangePending = false;
  std::uint8_t redirectedColumn = 1;
  // What start-up chose, and the page shown then; the end of the run puts it back.
  struct StartupCopy {
    std::uint8_t mode = host::videoMode::text80;
    std::uint8_t columns = 80;
    std::uint8_t rows = 25;
    std::uint8_t page = 0;
  } startup;
};

// Start-up: reads the display and chooses the text mode; changes nothing on the display.
void initConsole(Run& run);
// form -1 (none given), 0 and 2 clear; 1 does nothing; any other value raises error 5.
void clearScreen(Run& run, CallSite site, std::int16_t form);
// The text and a line end; a text that does not fit in the rest of the row starts on the next.
void printLine(Run& run, CallSite site, StringValue text);
// One character to the console, as printing does it (control characters interpreted).
void writeChar(Run& run, std::uint8_t byte);
// The report writer has written a line end through DOS: the console cursor follows it.
void followReportLineEnd(Run& run);
// The end of the run, once the display was taken over: the cursor is shown again.
void releaseScreen(Run& run);

}  // namespace quib
