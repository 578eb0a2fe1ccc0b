// The console: the PC text screen, or redirected standard output.
#pragma once

#include <cstdint>

#include "services/call_site.hpp"
#include "services/strings.hpp"

namespace quib {

struct Run;

struct ConsoleState {
  bool takenOver = false;
};

void initConsole(Run& run);
void clearScreen(Run& run, CallSite site, std::int16_t form);
void printLine(Run& run, CallSite site, StringValue text);
// One character to the console, as printing does it (control characters interpreted).
void writeChar(Run& run, std::uint8_t byte);
void followReportLineEnd(Run& run);
void releaseScreen(Run& run);

}  // namespace quib
