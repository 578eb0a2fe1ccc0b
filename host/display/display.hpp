// The PC display adapter as the console sees it: text modes, the cursor, and cells of character
// and attribute. host/display/text_screen.* keeps the cells in memory, which is all the headless
// display does; host/display/terminal_display.* also draws them on the controlling terminal. Rows
// and columns are 0-based here, as the video BIOS counts them.
#pragma once

#include <cstdint>
#include <span>

namespace quib::host {

// Video modes, numbered as the video BIOS numbers them.
namespace videoMode {
inline constexpr std::uint8_t text40 = 0x01;
inline constexpr std::uint8_t text80 = 0x03;
inline constexpr std::uint8_t monochrome80 = 0x07;
}  // namespace videoMode

// Cursor shapes: start scan line in the high byte, end scan line in the low byte. Bit 5 of the
// start line set shows no cursor.
namespace cursorShape {
inline constexpr std::uint16_t hidden = 0x2000;
inline constexpr std::uint16_t normalColour = 0x0607;
inline constexpr std::uint16_t normalMonochrome = 0x0B0C;
inline constexpr bool isHidden(std::uint16_t shape) {
  return (shape & 0x2000) != 0;
}
}  // namespace cursorShape

struct VideoState {
  std::uint8_t mode = videoMode::text80;
  std::uint8_t columns = 80;
  std::uint8_t page = 0;  // the display page shown
};

struct CursorState {
  std::uint8_t row = 0;
  std::uint8_t column = 0;
  std::uint16_t shape = cursorShape::normalColour;
};

// A rectangle of cells, corners included.
struct CellRect {
  std::uint8_t top = 0;
  std::uint8_t left = 0;
  std::uint8_t bottom = 0;
  std::uint8_t right = 0;
};

class DisplayAdapter {
 public:
  virtual ~DisplayAdapter() = default;

  virtual VideoState videoState() = 0;
  virtual std::uint8_t rows() = 0;
  // Whether the adapter offers text modes of this many rows (25 always; 43 and 50 on some).
  virtual bool offersRows(std::uint8_t rows) = 0;
  // A text mode of 40 or 80 columns and 25, 43 or 50 rows; every cell becomes a blank in 07h.
  virtual void setTextMode(std::uint8_t mode, std::uint8_t rows) = 0;
  virtual void showPage(std::uint8_t page) = 0;

  virtual CursorState cursor() = 0;
  virtual void setCursorPosition(std::uint8_t row, std::uint8_t column) = 0;
  virtual void setCursorShape(std::uint16_t shape) = 0;

  // Fills the rectangle with blanks (20h) in `attribute`.
  virtual void blank(CellRect rect, std::uint8_t attribute) = 0;
  // Moves the rows of the rectangle up by one; its last row becomes blanks in `attribute`.
  virtual void scrollUp(CellRect rect, std::uint8_t attribute) = 0;
  // Stores the characters into consecutive cells of one row, from `column` on.
  virtual void storeCells(std::uint8_t row, std::uint8_t column,
                          std::span<const std::uint8_t> characters, std::uint8_t attribute) = 0;

  // Makes what has been stored visible; a display that shows every change at once has nothing
  // to do. Called before anything else is written to the same device.
  virtual void flush() {}

  // Once the run has given the display back, before the host writes lines of its own on the
  // same device: the device's cursor goes to the start of a row below everything the display
  // shows, scrolling where that row would be past the bottom; with `outputBesides`, the device
  // also took output the display does not follow, and the row is the one below its bottom.
  // Answers false when the display has shown nothing there, and the cursor is where other
  // output left it.
  virtual bool placeCursorBelowScreen(bool /*outputBesides*/) { return false; }
};

}  // namespace quib::host
