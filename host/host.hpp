// The platform one run stands on: both halves of DOS and the display adapter.
#pragma once

#include "host/display/display.hpp"
#include "host/dos/dos.hpp"

namespace quib::host {

struct Host {
  Dos& dos;
  DosFiles& files;
  DisplayAdapter& display;
};

}  // namespace quib::host
