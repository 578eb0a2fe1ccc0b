#include "tool/main_routine.hpp"

#include "services/run.hpp"
#include "services/run_frame.hpp"
#include "tool/call_sites.hpp"

namespace quib::tool {

namespace {
constexpr std::int16_t kAmountWidth = 3;
}

void mainRoutine(Run& run) {
  // The tool's variables, cleared as the routine is entered.
  const StringVariable tail = run.strings.newVariable();

  assignString(run, site::keepTail, commandTail(run, site::takeTail), tail);
  const StringValue whole = run.strings.value(tail);
  releaseTemporary(run, rightPart(run, site::cutAmountText, whole, kAmountWidth));
  assignString(run, site::keepFileName,
               leftPart(run, site::cutFileName, whole,
                        static_cast<std::int16_t>(whole.length() - kAmountWidth)),
               tail);
  endRun(run, site::endOfRun);
}

}  // namespace quib::tool
