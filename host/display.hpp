// The PC display adapter as the console sees it: text modes, the cursor, and cells of character
// and attribute. host/terminal_display.* draws it on the controlling terminal; host/headless_display.*
// keeps the cells in memory only.
#pragma once

namespace quib::host {

class DisplayAdapter {
 public:
  virtual ~DisplayAdapter() = default;
};

}  // namespace quib::host
