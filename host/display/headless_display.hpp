// The display of a run without a controlling terminal: the text screen in memory, shown nowhere.
// Unit tests read the screen back from it.
#pragma once

#include "host/display/text_screen.hpp"

namespace quib::host {

class HeadlessDisplay final : public TextScreen {
 public:
  using TextScreen::TextScreen;
};

}  // namespace quib::host
