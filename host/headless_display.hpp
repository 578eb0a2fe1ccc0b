// A display with no terminal behind it: the cells live in memory only.
#pragma once

#include "host/display.hpp"

namespace quib::host {

class HeadlessDisplay : public DisplayAdapter {};

}  // namespace quib::host
