/*
 * Keeps the screen as one row-by-row vector of cells, where a cell's index is row × columns +
 * column. Rectangle operations go through clip and single cells through contains before the
 * unchecked at is used, so coordinates off the screen change nothing. A mode set replaces the
 * whole vector, since its size follows the rows and columns.
 */
#include "host/display/text_screen.hpp"

#include <algorithm>

namespace quib::host {

TextScreen::TextScreen(const Setup& setup)
    : mode_(setup.mode),
      columns_(setup.columns),
      rows_(setup.rows),
      page_(setup.page),
      offers43And50_(setup.offers43And50),
      cursor_(setup.cursor),
      cells_(static_cast<std::size_t>(setup.rows) * setup.columns) {}

bool TextScreen::offersRows(std::uint8_t rows) {
  return rows == 25 || ((rows == 43 || rows == 50) && offers43And50_);
}

// The cursor goes home but keeps its shape, and the page shown stays as it was.
void TextScreen::setTextMode(std::uint8_t mode, std::uint8_t rows) {
  mode_ = mode;
  columns_ = mode == videoMode::text40 ? 40 : 80;
  rows_ = rows;
  cells_.assign(static_cast<std::size_t>(rows_) * columns_, Cell{});
  cursor_.row = 0;
  cursor_.column = 0;
  ++modeSets_;
}

// The position is stored unchecked, so code that reads the cursor must allow for one outside the
// screen.
void TextScreen::setCursorPosition(std::uint8_t row, std::uint8_t column) {
  cursor_.row = row;
  cursor_.column = column;
}

bool TextScreen::clip(CellRect& rect) const {
  // These tests come first so that the subtractions below work on a screen with at least one row
  // and column.
  if (rect.top >= rows_ || rect.left >= columns_ || rect.top > rect.bottom ||
      rect.left > rect.right) {
    return false;
  }
  rect.bottom = std::min<std::uint8_t>(rect.bottom, rows_ - 1);
  rect.right = std::min<std::uint8_t>(rect.right, columns_ - 1);
  return true;
}

void TextScreen::blank(CellRect rect, std::uint8_t attribute) {
  if (!clip(rect)) return;
  for (int row = rect.top; row <= rect.bottom; ++row) {
    for (int column = rect.left; column <= rect.right; ++column) {
      at(static_cast<std::uint8_t>(row), static_cast<std::uint8_t>(column)) = {0x20, attribute};
    }
  }
}

void TextScreen::scrollUp(CellRect rect, std::uint8_t attribute) {
  if (!clip(rect)) return;
  // Going from the top down reads each row before it is overwritten; a one-row rectangle skips the
  // loop and is just blanked.
  for (int row = rect.top; row < rect.bottom; ++row) {
    for (int column = rect.left; column <= rect.right; ++column) {
      at(static_cast<std::uint8_t>(row), static_cast<std::uint8_t>(column)) =
          at(static_cast<std::uint8_t>(row + 1), static_cast<std::uint8_t>(column));
    }
  }
  blank({rect.bottom, rect.left, rect.bottom, rect.right}, attribute);
}

void TextScreen::storeCells(std::uint8_t row, std::uint8_t column,
                            std::span<const std::uint8_t> characters, std::uint8_t attribute) {
  for (std::uint8_t c : characters) {
    // Text does not wrap: at 80 columns, five characters from column 78 store two and drop three.
    if (!contains(row, column)) return;
    at(row, column++) = {c, attribute};
  }
}

Cell TextScreen::cell(std::uint8_t row, std::uint8_t column) const {
  if (!contains(row, column)) return {};
  return cells_[static_cast<std::size_t>(row) * columns_ + column];
}

std::string TextScreen::rowText(std::uint8_t row) const {
  std::string text;
  for (std::uint8_t column = 0; column < columns_; ++column) {
    text.push_back(static_cast<char>(cell(row, column).character));
  }
  // For a row of only spaces find_last_not_of gives npos, and npos + 1 is 0, so the whole text is
  // erased.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

}  // namespace quib::host
