#include "services/console.hpp"

#include "services/run.hpp"

namespace quib {

void initConsole(Run&) {}

void clearScreen(Run& run, CallSite site, std::int16_t) {
  enterService(run, site);
}

void printLine(Run& run, CallSite site, StringValue text) {
  enterService(run, site);
  releaseTemporary(run, text);
}

void writeChar(Run&, std::uint8_t) {}

void followReportLineEnd(Run&) {}

void releaseScreen(Run&) {}

}  // namespace quib
