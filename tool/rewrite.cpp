#include "tool/rewrite.hpp"

#include "services/number_parsing.hpp"
#include "services/run.hpp"
#include "services/single_arithmetic.hpp"
#include "services/single_format.hpp"
#include "services/text_channel.hpp"
#include "tool/call_sites.hpp"
#include "tool/line_table.hpp"
#include "tool/surprises.hpp"

namespace quib::tool {

namespace {
constexpr std::uint16_t kFileNumber = 1;
}

void rewriteFile(Run& run, StringVariable fileName, Single amount) {
  LineTable lines(run);
  const Single one = singleFromInteger(1);

  // Loading: the end test comes before every read, so an empty file reads no line. The lines
  // are also counted apart, for the notes, which take nothing from the run.
  Single lineCounter = one;
  int linesRead = 0;
  int firstWithLineFeed = 0;
  openChannel(run, site::openForInput, run.strings.value(fileName), kFileNumber,
              ChannelMode::input);
  while (atEnd(run, site::testEndOfFile, kFileNumber) == 0) {
    const StringVariable slot =
        lines.slot(roundToInteger(run, site::slotOfLineCounter, lineCounter));
    assignString(run, site::storeLine, readLine(run, site::readNextLine, kFileNumber), slot);
    lineCounter = addSingles(run, site::advanceLineCounter, lineCounter, one);
    ++linesRead;
    if (firstWithLineFeed == 0 &&
        run.strings.view(run.strings.value(slot)).find('\n') != std::string_view::npos) {
      firstWithLineFeed = linesRead;
    }
  }
  const Single lineCount = addSingles(run, site::countLines, lineCounter, singleFromInteger(-1));
  closeChannel(run, site::closeInput, kFileNumber);
  noteLines(run, run.strings.view(run.strings.value(fileName)), linesRead, firstWithLineFeed);

  // The adjustment is always made; with fewer than 8 lines its result is never written.
  const StringVariable target = lines.slot(LineTable::kTargetLine);
  const Single oldValue = toSingle(
      run, site::storeOldValue, parseNumber(run, site::parseTargetLine, run.strings.value(target)));
  if (linesRead >= LineTable::kTargetLine) {
    noteTargetText(run, run.strings.view(run.strings.value(fileName)),
                   run.strings.view(run.strings.value(target)));
  }
  assignString(
      run, site::storeTargetLine,
      formatSingle(run, site::formatSum, addSingles(run, site::addAmount, oldValue, amount)),
      target);

  // Writing: the same name, every line read, in order.
  openChannel(run, site::openForOutput, run.strings.value(fileName), kFileNumber,
              ChannelMode::output);
  for (Single k = one; compareSingles(k, lineCount) <= 0;
       k = addSingles(run, site::advanceLoopCounter, k, one)) {
    const StringVariable slot = lines.slot(roundToInteger(run, site::slotOfLoopCounter, k));
    writeLine(run, site::writeNextLine, kFileNumber, run.strings.value(slot));
  }
  closeChannel(run, site::closeOutput, kFileNumber);
}

}  // namespace quib::tool
