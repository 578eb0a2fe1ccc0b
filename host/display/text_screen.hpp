// The PC's text screen in memory: the video mode, the cursor and the cells with their attributes,
// changed as the video BIOS changes them. The headless display is this screen alone; the terminal
// display keeps its cells here and draws each change.
#pragma once

#include <string>
#include <vector>

#include "host/display/display.hpp"

namespace quib::host {

struct Cell {
  std::uint8_t character = 0x20;
  std::uint8_t attribute = 0x07;
};

class TextScreen : public DisplayAdapter {
 public:
  // What the display shows when the run starts.
  struct Setup {
    std::uint8_t mode = videoMode::text80;
    std::uint8_t columns = 80;
    std::uint8_t rows = 25;
    std::uint8_t page = 0;
    bool offers43And50 = true;  // a VGA
    CursorState cursor;
  };

  TextScreen() : TextScreen(Setup{}) {}
  explicit TextScreen(const Setup& setup);

  VideoState videoState() override { return {mode_, columns_, page_}; }
  std::uint8_t rows() override { return rows_; }
  bool offersRows(std::uint8_t rows) override;
  void setTextMode(std::uint8_t mode, std::uint8_t rows) override;
  void showPage(std::uint8_t page) override { page_ = page; }

  CursorState cursor() override { return cursor_; }
  void setCursorPosition(std::uint8_t row, std::uint8_t column) override;
  void setCursorShape(std::uint16_t shape) override { cursor_.shape = shape; }

  void blank(CellRect rect, std::uint8_t attribute) override;
  void scrollUp(CellRect rect, std::uint8_t attribute) override;
  void storeCells(std::uint8_t row, std::uint8_t column, std::span<const std::uint8_t> characters,
                  std::uint8_t attribute) override;

  // Reading the screen back.
  Cell cell(std::uint8_t row, std::uint8_t column) const;
  // The characters of one row, trailing blanks removed.
  std::string rowText(std::uint8_t row) const;
  std::uint8_t columnCount() const { return columns_; }
  std::uint8_t rowCount() const { return rows_; }
  const CursorState& cursorState() const { return cursor_; }
  // How often the mode has been set since the run started.
  int modeSets() const { return modeSets_; }

 private:
  bool contains(std::uint8_t row, std::uint8_t column) const {
    return row < rows_ && column < columns_;
  }
  // The rectangle cut down to the screen; false when nothing of it is on the screen.
  bool clip(CellRect& rect) const;
  Cell& at(std::uint8_t row, std::uint8_t column) {
    return cells_[static_cast<std::size_t>(row) * columns_ + column];
  }

  std::uint8_t mode_;
  std::uint8_t columns_;
  std::uint8_t rows_;
  std::uint8_t page_;
  bool offers43And50_;
  CursorState cursor_;
  std::vector<Cell> cells_;
  int modeSets_ = 0;
};

}  // namespace quib::host
