#include "host/display/terminal_display.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "host/display/cp437.hpp"
#include "host/display/headless_display.hpp"
#include "host/posix/io.hpp"
#include "host/posix/termination.hpp"

namespace quib::host {

namespace {

constexpr std::uint8_t kNormalAttribute = 0x07;
constexpr Cell kBlankCell{0x20, kNormalAttribute};

bool isBlank(Cell cell) {
  return cell.character == kBlankCell.character && cell.attribute == kBlankCell.attribute;
}

// The PC's colour bits are blue 1, green 2, red 4; ANSI numbers them red 1, green 2, blue 4.
int ansiColour(int pcColour) {
  return (pcColour & 2) | ((pcColour & 1) << 2) | ((pcColour & 4) >> 2);
}

// The locale the environment names for character types, by the usual order: LC_ALL, then
// LC_CTYPE, then LANG, the first that is set and not empty; empty when none is.
std::string_view characterTypeLocale() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace

bool localeNameIsUtf8(std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view codeset = name.substr(dot + 1);
  codeset = codeset.substr(0, codeset.find('@'));
  // Character set names compare without case and without punctuation: UTF-8, utf8, Utf-8.
  std::string normal;
  for (const char c : codeset) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      normal.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  return normal == "utf8";
}

std::unique_ptr<TerminalDisplay> TerminalDisplay::openControllingTerminal() {
  const int fd = posix::open("/dev/tty", O_RDWR);
  if (fd < 0) return nullptr;
  Size size;
  winsize window{};
  if (::ioctl(fd, TIOCGWINSZ, &window) == 0 && window.ws_row > 0 && window.ws_col > 0) {
    size = {window.ws_row, window.ws_col};
  }
  const char* type = std::getenv("TERM");
  std::unique_ptr<Terminfo> terminfo;
  if (type != nullptr && *type != '\0' && std::strcmp(type, "dumb") != 0) {
    terminfo = Terminfo::load(type, fd);
  }
  return std::unique_ptr<TerminalDisplay>(
      new TerminalDisplay(fd, size, std::move(terminfo), localeNameIsUtf8(characterTypeLocale())));
}

// Rows by the rule of the adapter (25, 43 or 50 are kept, anything else makes a 25-row screen);
// 80 columns from a width of 80 up, 40 below.
TextScreen::Setup TerminalDisplay::setupFor(Size size) {
  Setup setup;
  const bool wide = size.columns >= 80;
  setup.mode = wide ? videoMode::text80 : videoMode::text40;
  setup.columns = wide ? 80 : 40;
  setup.rows = static_cast<std::uint8_t>(std::min(size.rows, 255));
  setup.offers43And50 = true;
  return setup;
}

TerminalDisplay::TerminalDisplay(int fd, Size size, std::unique_ptr<Terminfo> terminfo, bool utf8)
    : TextScreen(setupFor(size)),
      fd_(fd),
      size_(size),
      terminfo_(std::move(terminfo)),
      utf8_(utf8) {}

TerminalDisplay::~TerminalDisplay() {
  // A run that ends without giving the display back still leaves the cursor visible.
  if (terminfo_ && cursorHidden_) {
    terminfo_->showCursor(pending_);
    cursorHidden_ = false;
  }
  flush();
  terminfo_.reset();
  // The termination handler must not write to the descriptor once it may name another file.
  posix::termination::clearTerminalRestore();
  posix::close(fd_);
}

void TerminalDisplay::appendGlyph(std::string& out, std::uint8_t character) const {
  if (utf8_) {
    appendUtf8(out, cp437CodePoint(character));
  } else {
    out.push_back(character >= 0x20 && character < 0x7F ? static_cast<char>(character) : '?');
  }
}

void TerminalDisplay::useAttribute(std::uint8_t attribute) {
  if (shownAttribute_ == attribute) return;
  terminfo_->plainAttributes(pending_);
  if (attribute != kNormalAttribute) {
    terminfo_->foreground(pending_, ansiColour(attribute & 7));
    terminfo_->background(pending_, ansiColour((attribute >> 4) & 7));
    if ((attribute & 8) != 0) terminfo_->bright(pending_);
  }
  shownAttribute_ = attribute;
}

void TerminalDisplay::drawSpan(std::uint8_t row, std::uint8_t first, std::uint8_t last) {
  if (row >= size_.rows || first >= size_.columns) return;
  const int end = std::min<int>(last, size_.columns - 1);
  // Blanks up to the screen's right edge are cleared to the end of the terminal line instead, so
  // a terminal wider than the screen shows nothing beside it either.
  const bool toEdge = last + 1 >= columnCount();
  int lastInk = end;
  if (toEdge) {
    while (lastInk >= first && isBlank(cell(row, static_cast<std::uint8_t>(lastInk))))
      --lastInk;
  }
  // The bottom-right cell of a terminal that wraps at once would scroll the terminal.
  if (terminfo_->wrapsAtOnce() && row == size_.rows - 1 && lastInk == size_.columns - 1) --lastInk;

  terminfo_->moveTo(pending_, row, first);
  for (int column = first; column <= lastInk; ++column) {
    const Cell c = cell(row, static_cast<std::uint8_t>(column));
    useAttribute(c.attribute);
    appendGlyph(pending_, c.character);
  }
  if (toEdge && lastInk < end) {
    useAttribute(kNormalAttribute);
    terminfo_->clearToEndOfLine(pending_);
  }
  // After the last column the terminal may hold a wrap; the next drawing starts with a move.
  cursorMoved_ = true;
}

void TerminalDisplay::drawRows(CellRect rect) {
  for (int row = rect.top; row <= rect.bottom && row < rowCount(); ++row) {
    drawSpan(static_cast<std::uint8_t>(row), rect.left, rect.right);
  }
}

void TerminalDisplay::setTextMode(std::uint8_t mode, std::uint8_t rows) {
  TextScreen::setTextMode(mode, rows);
  if (terminfo_) {
    useAttribute(kNormalAttribute);
    terminfo_->clearAll(pending_);
    cursorMoved_ = true;
  } else {
    plainRow_ = 0;
    plainColumn_ = 0;
  }
}

void TerminalDisplay::setCursorPosition(std::uint8_t row, std::uint8_t column) {
  TextScreen::setCursorPosition(row, column);
  cursorMoved_ = true;
  if (!terminfo_ && row > plainRow_) emitPlainLines(false);
}

void TerminalDisplay::setCursorShape(std::uint16_t shape) {
  TextScreen::setCursorShape(shape);
  if (!terminfo_) return;
  const bool hide = cursorShape::isHidden(shape);
  if (hide == cursorHidden_) return;
  if (hide) {
    terminfo_->hideCursor(pending_);
    std::string restore;
    terminfo_->plainAttributes(restore);
    terminfo_->showCursor(restore);
    posix::termination::setTerminalRestore(fd_, restore);
  } else {
    terminfo_->showCursor(pending_);
    posix::termination::clearTerminalRestore();
  }
  cursorHidden_ = hide;
}

void TerminalDisplay::blank(CellRect rect, std::uint8_t attribute) {
  TextScreen::blank(rect, attribute);
  if (terminfo_) drawRows(rect);
}

void TerminalDisplay::scrollUp(CellRect rect, std::uint8_t attribute) {
  if (terminfo_) {
    TextScreen::scrollUp(rect, attribute);
    drawRows(rect);
    return;
  }
  emitPlainLines(true);
  TextScreen::scrollUp(rect, attribute);
  if (plainRow_ > rect.top && plainRow_ <= rect.bottom) --plainRow_;
}

void TerminalDisplay::storeCells(std::uint8_t row, std::uint8_t column,
                                 std::span<const std::uint8_t> characters, std::uint8_t attribute) {
  TextScreen::storeCells(row, column, characters, attribute);
  if (terminfo_ && !characters.empty()) {
    drawSpan(row, column,
             static_cast<std::uint8_t>(std::min<std::size_t>(column + characters.size() - 1, 255)));
  }
}

void TerminalDisplay::emitPlainLines(bool partly) {
  const CursorState cursor = cursorState();
  const int row = cursor.row;
  const int column = std::min<int>(cursor.column, columnCount());
  if (row < plainRow_ || (row == plainRow_ && column < plainColumn_)) {
    // The cursor went back (a clear, the home position): the screen goes out again from there.
    if (plainColumn_ > 0) pending_ += "\r\n";
    plainRow_ = row;
    plainColumn_ = 0;
  }
  auto emitCells = [this](int from, int to) {
    std::string text;
    for (int c = from; c < to; ++c) {
      appendGlyph(
          text, cell(static_cast<std::uint8_t>(plainRow_), static_cast<std::uint8_t>(c)).character);
    }
    return text;
  };
  for (; plainRow_ < row; ++plainRow_, plainColumn_ = 0) {
    std::string text = emitCells(plainColumn_, columnCount());
    text.erase(text.find_last_not_of(' ') + 1);
    pending_ += text;
    pending_ += "\r\n";
  }
  if (partly && column > plainColumn_) {
    pending_ += emitCells(plainColumn_, column);
    plainColumn_ = column;
  }
}

void TerminalDisplay::flush() {
  if (terminfo_) {
    if (cursorMoved_) {
      useAttribute(kNormalAttribute);
      const CursorState cursor = cursorState();
      terminfo_->moveTo(pending_, std::min<int>(cursor.row, size_.rows - 1),
                        std::min<int>(cursor.column, size_.columns - 1));
      cursorMoved_ = false;
    }
  } else {
    emitPlainLines(true);
  }
  writePending();
}

void TerminalDisplay::writePending() {
  if (pending_.empty()) return;
  posix::writeAll(fd_, pending_.data(), pending_.size());
  pending_.clear();
  shown_ = true;
}

int TerminalDisplay::firstRowBelowScreen() const {
  const CursorState cursor = cursorState();
  int below = cursor.row + (cursor.column > 0 ? 1 : 0);
  const int drawnRows = std::min<int>(rowCount(), size_.rows);
  for (int row = drawnRows - 1; row >= below; --row) {
    for (int column = 0; column < columnCount(); ++column) {
      if (!isBlank(cell(static_cast<std::uint8_t>(row), static_cast<std::uint8_t>(column)))) {
        return row + 1;
      }
    }
  }
  return std::min(below, size_.rows);
}

// The cursor is left there: the end of the process flushes nothing that would move it back.
bool TerminalDisplay::placeCursorBelowScreen(bool outputBesides) {
  flush();
  if (!shown_) return false;
  if (terminfo_) {
    const int row = outputBesides ? size_.rows : firstRowBelowScreen();
    useAttribute(kNormalAttribute);
    terminfo_->moveTo(pending_, std::min(row, size_.rows - 1), 0);
    // A line feed on the bottom row scrolls the terminal.
    if (row == size_.rows) pending_ += '\n';
  } else if (plainColumn_ > 0) {
    pending_ += "\r\n";
    ++plainRow_;
    plainColumn_ = 0;
  }
  writePending();
  return true;
}

std::unique_ptr<DisplayAdapter> openDisplay() {
  if (auto terminal = TerminalDisplay::openControllingTerminal()) return terminal;
  return std::make_unique<HeadlessDisplay>();
}

}  // namespace quib::host
