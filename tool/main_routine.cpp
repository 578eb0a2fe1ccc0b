#include "tool/main_routine.hpp"

#include "services/console.hpp"
#include "services/number_parsing.hpp"
#include "services/run.hpp"
#include "services/run_frame.hpp"
#include "tool/call_sites.hpp"
#include "tool/rewrite.hpp"
#include "tool/surprises.hpp"

namespace quib::tool {

namespace {

// The screen text: at most 40 characters a line but the usage line, so the screen reads the
// same in the 40-column mode.
constexpr std::string_view kBanner = "Quib 1.0 - adds an amount to line 8";
constexpr std::string_view kUsage = "Syntax : Quib \\wc30\\wcwork\\node1\\userinfo.dat +10 [Enter]";

void showScreenText(Run& run) {
  clearScreen(run, site::clearTheScreen, -1);
  printLine(run, site::printLine1, StringValue());
  printLine(run, site::printBanner, makeTemporary(run, kBanner));
  printLine(run, site::printLine3, StringValue());
  printLine(run, site::printUsage, makeTemporary(run, kUsage));
  printLine(run, site::printLine5, StringValue());
}

}  // namespace

void mainRoutine(Run& run) {
  // The tool's variables, cleared as the routine is entered.
  const StringVariable tail = run.strings.newVariable();

  assignString(run, site::keepTail, commandTail(run, site::takeTail), tail);
  noteAmountCut(run, run.strings.view(run.strings.value(tail)));
  const Single amount = toSingle(
      run, site::storeAmount,
      parseNumber(run, site::parseAmount,
                  rightPart(run, site::cutAmountText, run.strings.value(tail), kAmountWidth)));
  // The file name, everything before the amount text, goes into the same variable rather than a
  // new one: the tool keeps a single string variable, and from here on `tail` holds the name.
  const std::uint16_t tailLength = run.strings.value(tail).length();
  assignString(run, site::keepFileName,
               leftPart(run, site::cutFileName, run.strings.value(tail),
                        static_cast<std::int16_t>(tailLength - kAmountWidth)),
               tail);
  showScreenText(run);
  rewriteFile(run, tail, amount);
  endRun(run, site::endOfRun);
}

}  // namespace quib::tool
