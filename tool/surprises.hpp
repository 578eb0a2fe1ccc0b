// What a user may not expect of a run, told in a note beside it: an amount cut out of a longer
// last argument, a file without a line 8, a line 8 that is not wholly a number, lines that end in
// LF alone. Each is the DOS tool's own behaviour, kept; a note changes nothing of the run.
#pragma once

#include <string_view>

namespace quib {
struct Run;
}

namespace quib::tool {

// The command tail, before it is split: the amount is its last three characters, whether or not
// they are the last argument.
void noteAmountCut(Run& run, std::string_view tail);
// The file as loaded: how many lines it has, and the first that holds a line feed (0: none).
void noteLines(Run& run, std::string_view fileName, int lines, int firstWithLineFeed);
// The text of line 8, which the adjustment reads as a number.
void noteTargetText(Run& run, std::string_view fileName, std::string_view text);

}  // namespace quib::tool
