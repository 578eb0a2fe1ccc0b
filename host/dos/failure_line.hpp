// The one line a failed run writes on standard error, besides its DOS report: the name as given,
// the host path once resolved, and the reason in the host's words.
#pragma once

#include <string>
#include <string_view>

#include "host/dos/dos.hpp"
#include "host/dos/failure_note.hpp"

namespace quib::host {

// "quib: NAME (HOST PATH): REASON" and a line feed; the file host's note gives the host path
// and the reason of a failed host call. Names from the command tail are shown as in
// `typedTail`, the tail as the user typed it.
std::string failureLine(const ReportedFailure& failure, const FailureNote& hostNote,
                        std::string_view typedTail);

}  // namespace quib::host
