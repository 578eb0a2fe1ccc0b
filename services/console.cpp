/*
 * Turns characters and control codes into display operations, or into DOS writes while standard
 * output is redirected. The state is in run.console, where rows and columns count from 1; they are
 * converted to the display's 0-based ones at each call. initConsole must run first: it works out
 * mode, text area and cursor, but merely notes a needed mode change or scroll. The first operation
 * that touches the screen carries these out through takeOverScreen and hides the cursor.
 * releaseScreen finally gives back mode, cursor, page and shape.
 */
#include "services/console.hpp"

#include <algorithm>

#include "services/run.hpp"

namespace quib {

namespace {

namespace ascii {
constexpr std::uint8_t bell = 0x07;
constexpr std::uint8_t tab = 0x09;
constexpr std::uint8_t lineFeed = 0x0A;
constexpr std::uint8_t home = 0x0B;
constexpr std::uint8_t formFeed = 0x0C;
constexpr std::uint8_t carriageReturn = 0x0D;
constexpr std::uint8_t cursorRight = 0x1C;
constexpr std::uint8_t cursorLeft = 0x1D;
constexpr std::uint8_t cursorUp = 0x1E;
constexpr std::uint8_t cursorDown = 0x1F;
constexpr std::uint8_t blank = 0x20;
}  // namespace ascii

constexpr std::int16_t kNoForm = -1;
// A text this long always starts on a fresh row.
constexpr std::uint16_t kLongText = 256;

// A mode refused here makes initConsole ask for a mode change.
bool isTextMode(std::uint8_t mode) {
  return mode <= 0x03 || mode == host::videoMode::monochrome80;
}

bool isPrintable(std::uint8_t x) {
  switch (x) {
    case ascii::bell:
    case ascii::tab:
    case ascii::lineFeed:
    case ascii::home:
    case ascii::formFeed:
    case ascii::carriageReturn:
    case ascii::cursorRight:
    case ascii::cursorLeft:
    case ascii::cursorUp:
    case ascii::cursorDown:
      return false;
    default:
      return true;
  }
}

// Both bounds are inclusive. With the area initConsole sets, the bottom row lies outside.
bool inTextArea(const ConsoleState& c) {
  return c.cursorRow >= c.textTop && c.cursorRow <= c.textBottom;
}

host::CellRect textArea(const ConsoleState& c) {
  // Inclusive 1-based bounds become inclusive 0-based ones: rows 1 to 24 of 80 columns give rows 0
  // to 23, columns 0 to 79.
  return {static_cast<std::uint8_t>(c.textTop - 1), 0, static_cast<std::uint8_t>(c.textBottom - 1),
          static_cast<std::uint8_t>(c.textWidth - 1)};
}

host::CellRect screenRows(const ConsoleState& c, std::uint8_t first, std::uint8_t last) {
  return {static_cast<std::uint8_t>(first - 1), 0, static_cast<std::uint8_t>(last - 1),
          static_cast<std::uint8_t>(c.columns - 1)};
}

void scrollTextArea(Run& run) {
  run.display.scrollUp(textArea(run.console), run.console.fillAttribute);
}

// The first operation that clears, stores a character or places the cursor prepares the display.
void takeOverScreen(Run& run) {
  ConsoleState& c = run.console;
  c.takenOver = true;
  // The mode comes first because setting it resets the display. After initConsole at most one of
  // the two is pending: a mode change puts the cursor on row 1, while the scroll needs it on the
  // bottom row.
  if (c.modeChangePending) {
    run.display.setTextMode(c.mode, c.rows);
    c.modeChangePending = false;
  }
  if (c.scrollPending) {
    scrollTextArea(run);
    c.scrollPending = false;
  }
  run.display.setCursorShape(host::cursorShape::hidden);
}

void ensureTakenOver(Run& run) {
  if (!run.console.takenOver) takeOverScreen(run);
}

// The display cursor follows the console cursor, hidden until the display is released.
void placeCursor(Run& run) {
  ensureTakenOver(run);
  run.display.setCursorPosition(static_cast<std::uint8_t>(run.console.cursorRow - 1),
                                static_cast<std::uint8_t>(run.console.cursorColumn - 1));
}

void moveCursor(Run& run, std::uint8_t row, std::uint8_t column) {
  run.console.cursorRow = row;
  run.console.cursorColumn = column;
  placeCursor(run);
}

void newLine(Run& run) {
  ConsoleState& c = run.console;
  ensureTakenOver(run);
  c.cursorColumn = 1;
  // The bottom row never scrolls itself; leaving it counts as leaving the last text row. On 25
  // rows, row 25 becomes 24, the area scrolls and the cursor stays on 24, whereas row 10 simply
  // goes to 11.
  if (c.cursorRow == c.bottomRow) c.cursorRow = c.textBottom;
  if (c.cursorRow == c.textBottom) {
    scrollTextArea(run);
  } else {
    ++c.cursorRow;
  }
  placeCursor(run);
}

// Clearing with no form (also form 0: the text area spans every column of rows 1 to rows - 1).
void clearWhole(Run& run) {
  ConsoleState& c = run.console;
  ensureTakenOver(run);
  run.display.blank(screenRows(c, 1, static_cast<std::uint8_t>(c.rows - 1)), c.fillAttribute);
  run.display.blank(screenRows(c, c.bottomRow, c.bottomRow), c.fillAttribute);
  moveCursor(run, c.textTop, 1);
}

// Stores printable characters from the cursor on, starting a new line first when the row is
// full, and as many as the row holds. Answers how many were stored.
std::size_t storePrintables(Run& run, std::span<const std::uint8_t> printables) {
  ConsoleState& c = run.console;
  ensureTakenOver(run);
  // The wrap is deferred: filling a row of 80 leaves the cursor at column 81, and a new row starts
  // only when another character arrives. A line end right after a full row therefore moves down
  // once, not twice.
  if (c.cursorColumn > c.textWidth) newLine(run);
  // At least 1 after the wrap above, so a non-empty input always stores something; the loop in
  // writeText depends on that. At column 79 of 80 the room is 2.
  const std::size_t room = static_cast<std::size_t>(c.textWidth - c.cursorColumn + 1);
  const std::size_t count = std::min(room, printables.size());
  run.display.storeCells(static_cast<std::uint8_t>(c.cursorRow - 1),
                         static_cast<std::uint8_t>(c.cursorColumn - 1), printables.first(count),
                         c.textAttribute);
  c.cursorColumn = static_cast<std::uint8_t>(c.cursorColumn + count);
  placeCursor(run);
  return count;
}

std::uint8_t nextTabStop(std::uint8_t column) {
  // Stops are at 1, 9, 17 and so on: columns 1 to 8 give 9, and column 9 gives 17.
  return static_cast<std::uint8_t>(((column - 1) / 8 + 1) * 8 + 1);
}

// Standard output while it is not the console: one byte per DOS write, results unchecked.
void writeRedirected(Run& run, std::uint8_t x) {
  ConsoleState& c = run.console;
  auto put = [&run](std::uint8_t byte) { run.dos.writeStandardOutput(&byte, 1); };
  switch (x) {
    // Either code alone writes the full pair, so a CR followed by an LF in the text produces two
    // line ends.
    case ascii::lineFeed:
    case ascii::carriageReturn:
      put(ascii::carriageReturn);
      put(ascii::lineFeed);
      c.redirectedColumn = 1;
      break;
    case ascii::home:
    case ascii::formFeed:
      put(x);
      c.redirectedColumn = 1;
      break;
    case ascii::tab:
      put(x);
      c.redirectedColumn = nextTabStop(c.redirectedColumn);
      break;
    // Bell and the cursor movement codes also land here: they are written unchanged and count as
    // one column.
    default:
      put(x);
      ++c.redirectedColumn;  // 8 bits, as the column counter always was
      break;
  }
}

void writeToDisplay(Run& run, std::uint8_t x) {
  ConsoleState& c = run.console;
  switch (x) {
    case ascii::bell:
      // The bell neither moves the cursor nor takes over the screen.
      run.dos.directConsoleOutput(x);
      return;
    case ascii::tab: {
      const std::uint8_t space = ascii::blank;
      // A tab writes real spaces, at least one, in the text attribute. From column 3 it fills
      // columns 3 to 8 and leaves the cursor at 9.
      do {
        storePrintables(run, {&space, 1});
      } while ((c.cursorColumn - 1) % 8 != 0);
      return;
    }
    case ascii::lineFeed:
    case ascii::carriageReturn:
      newLine(run);
      return;
    case ascii::home:
      moveCursor(run, c.textTop, 1);
      return;
    case ascii::formFeed:
      clearWhole(run);
      return;
    case ascii::cursorRight:
      // At the right edge the cursor goes on to the start of the next row, but it never scrolls:
      // on the last text row or outside the area it stays where it is.
      if (c.cursorColumn < c.textWidth) {
        moveCursor(run, c.cursorRow, static_cast<std::uint8_t>(c.cursorColumn + 1));
      } else if (inTextArea(c) && c.cursorRow != c.textBottom) {
        moveCursor(run, static_cast<std::uint8_t>(c.cursorRow + 1), 1);
      } else {
        placeCursor(run);
      }
      return;
    case ascii::cursorLeft:
      if (c.cursorColumn > 1) {
        // After a full row of 80 the cursor is at 81, and this brings it back onto the last
        // character at 80. The limit matters for a cursor still further right.
        moveCursor(
            run, c.cursorRow,
            std::min<std::uint8_t>(static_cast<std::uint8_t>(c.cursorColumn - 1), c.textWidth));
      } else if (inTextArea(c) && c.cursorRow != c.textTop) {
        moveCursor(run, static_cast<std::uint8_t>(c.cursorRow - 1), c.textWidth);
      } else {
        placeCursor(run);
      }
      return;
    case ascii::cursorUp:
      // At the top of the area the row stays, yet the call still takes over the screen.
      moveCursor(run,
                 c.cursorRow > c.textTop ? static_cast<std::uint8_t>(c.cursorRow - 1) : c.cursorRow,
                 c.cursorColumn);
      return;
    case ascii::cursorDown:
      moveCursor(
          run,
          c.cursorRow < c.textBottom ? static_cast<std::uint8_t>(c.cursorRow + 1) : c.cursorRow,
          c.cursorColumn);
      return;
    default:
      storePrintables(run, {&x, 1});
      return;
  }
}

// The characters of a text in order; runs of printable characters go to the display a row's
// worth at a time.
void writeText(Run& run, std::span<const std::uint8_t> text) {
  // Redirected output and control codes go one byte at a time, since each has its own effect on
  // the column.
  while (!text.empty()) {
    if (run.state.stdoutRedirected || !isPrintable(text.front())) {
      writeChar(run, text.front());
      text = text.subspan(1);
      continue;
    }
    const auto end = std::find_if_not(text.begin(), text.end(), isPrintable);
    // storePrintables may take only part of the run; the rest comes round again and begins a new
    // row. From column 1 of 80, 200 characters go out as 80, 80 and 40.
    text = text.subspan(
        storePrintables(run, text.first(static_cast<std::size_t>(end - text.begin()))));
  }
}

}  // namespace

void initConsole(Run& run) {
  ConsoleState& c = run.console;
  host::DisplayAdapter& display = run.display;

  // Step 1: the text mode, its columns and rows.
  const host::VideoState found = display.videoState();
  const std::uint8_t foundRows = display.rows();
  const bool monochrome = found.mode == host::videoMode::monochrome80 || found.mode == 0x0F;
  if (monochrome) {
    c.mode = host::videoMode::monochrome80;
  } else {
    // The column count decides, not the mode number, so a graphics mode with 40 columns leads to
    // 40-column text.
    c.mode = found.columns == 40 ? host::videoMode::text40 : host::videoMode::text80;
  }
  c.columns = c.mode == host::videoMode::text40 ? 40 : 80;
  // 25 rows are kept without asking; 43 and 50 only if the display offers them. Any other count,
  // such as 60, falls back to 25 and makes a mode change necessary.
  const bool rowsKept =
      foundRows == 25 || ((foundRows == 43 || foundRows == 50) && display.offersRows(foundRows));
  c.rows = rowsKept ? foundRows : 25;
  // Only noted here, so the screen keeps its contents until the first operation that needs it.
  c.modeChangePending =
      !isTextMode(found.mode) || c.columns != found.columns || c.rows != foundRows;
  // This records the chosen text mode, not the one found, and releaseScreen compares against it.
  c.startup = {c.mode, c.columns, c.rows, found.page};
  display.showPage(found.page);

  // Step 2: the text area.
  c.textTop = 1;
  // The last row stays out of the text area, so 25 rows give an area of rows 1 to 24.
  c.textBottom = static_cast<std::uint8_t>(c.rows - 1);
  c.textWidth = c.columns;
  c.bottomRow = c.rows;

  // Step 3: the shape to give back at the end.
  const host::CursorState cursor = display.cursor();
  // Giving back a hidden shape would leave no visible cursor after the run, so a normal one is
  // used instead.
  if (host::cursorShape::isHidden(cursor.shape)) {
    c.startShape =
        monochrome ? host::cursorShape::normalMonochrome : host::cursorShape::normalColour;
  } else {
    c.startShape = cursor.shape;
  }

  // Step 4: the console cursor, off the bottom row.
  if (c.modeChangePending) {
    // Setting the mode homes the display cursor, so the position found would no longer apply.
    c.cursorRow = 1;
    c.cursorColumn = 1;
  } else {
    c.cursorRow = std::min<std::uint8_t>(static_cast<std::uint8_t>(cursor.row + 1), c.bottomRow);
    c.cursorColumn =
        std::min<std::uint8_t>(static_cast<std::uint8_t>(cursor.column + 1), c.textWidth);
  }
  // On 25 rows, a cursor on row 25 moves to 24. The noted scroll later empties row 24 for it and
  // leaves row 25 untouched.
  if (c.cursorRow == c.bottomRow) {
    c.cursorRow = static_cast<std::uint8_t>(c.rows - 1);
    c.scrollPending = true;
  }
  c.redirectedColumn = 1;
}

void clearScreen(Run& run, CallSite site, std::int16_t form) {
  enterService(run, site);
  switch (form) {
    case kNoForm:
    case 0:
      clearWhole(run);
      return;
    // Form 1 leaves the screen as it is and does not take it over.
    case 1:
      return;
    case 2:
      // A pending mode change has to happen before the blanking; done later, by moveCursor, it
      // could wipe out the fill attribute.
      ensureTakenOver(run);
      run.display.blank(textArea(run.console), run.console.fillAttribute);
      moveCursor(run, run.console.textTop, 1);
      return;
    default:
      raiseError(run, error::illegalFunctionCall);
  }
}

void printLine(Run& run, CallSite site, StringValue text) {
  enterService(run, site);
  const ConsoleState& c = run.console;
  const std::uint16_t n = text.length();
  const int column = run.state.stdoutRedirected ? c.redirectedColumn : c.cursorColumn;
  // A text that does not fit in the rest of the row starts on a new one, unless the cursor is
  // already at column 1. At column 70 of 80 there is room for 11 characters; 12 cause a line end
  // first. Redirected output is measured against the same width.
  if (column > 1 && (n >= kLongText || n > c.textWidth - column + 1)) {
    writeChar(run, ascii::carriageReturn);
  }
  writeText(run, run.strings.text(text));
  // Written for an empty text too, which gives an empty line.
  writeChar(run, ascii::carriageReturn);
  // Released last, because writeText still reads the string's bytes.
  releaseTemporary(run, text);
}

void writeChar(Run& run, std::uint8_t byte) {
  if (run.state.stdoutRedirected) {
    writeRedirected(run, byte);
  } else {
    writeToDisplay(run, byte);
  }
}

// Moves the console's record of the cursor as newLine would, but calls nothing on the display: no
// scroll, no cursor placement and no takeover.
void followReportLineEnd(Run& run) {
  ConsoleState& c = run.console;
  c.cursorColumn = 1;
  if (c.cursorRow == c.bottomRow) {
    c.cursorRow = c.textBottom;
  } else if (c.cursorRow != c.textBottom) {
    ++c.cursorRow;
  }
}

void releaseScreen(Run& run) {
  ConsoleState& c = run.console;
  // The new mode homes the cursor, so the console's position follows it to the top of the text
  // area.
  if (c.mode != c.startup.mode || c.columns != c.startup.columns || c.rows != c.startup.rows) {
    run.display.setTextMode(c.startup.mode, c.startup.rows);
    c.cursorRow = c.textTop;
    c.cursorColumn = 1;
  }
  // Set directly, since placeCursor could take over the screen and hide the cursor. It must follow
  // the mode change, which resets the position.
  run.display.setCursorPosition(static_cast<std::uint8_t>(c.cursorRow - 1),
                                static_cast<std::uint8_t>(c.cursorColumn - 1));
  run.display.showPage(c.startup.page);
  run.display.setCursorShape(c.startShape);
  // Last, so that a display that buffers its drawing also sends the changes above.
  run.display.flush();
}

}  // namespace quib
