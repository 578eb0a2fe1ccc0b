// Text of the run in the lines for standard error: a name as the user typed it, and any text on
// one line.
#pragma once

#include <string>
#include <string_view>

namespace quib::host {

// The text on one line: blanks around it dropped, control characters shown as "?".
std::string shown(std::string_view text);

// `text` as the user typed it: the run raises the command tail's letters, the typed tail keeps
// them. Text that is not in the tail is left as it is.
std::string asTyped(std::string_view text, std::string_view typedTail);

}  // namespace quib::host
