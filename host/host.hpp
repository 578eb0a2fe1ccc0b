// The platform one run stands on: DOS and the display adapter.
#pragma once

#include "host/display.hpp"
#include "host/dos.hpp"

namespace quib::host {

struct Host {
  Dos& dos;
  DisplayAdapter& display;
};

}  // namespace quib::host
