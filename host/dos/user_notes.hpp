// Lines for standard error that tell the user running of an outcome the DOS screen does not
// show: a run that ended normally but not as they would expect, or a file put right on the way.
// They go out when the process ends, after the line of a failure, in the order they were noted,
// and change nothing of what DOS shows.
#pragma once

#include <string>
#include <string_view>

namespace quib::host {

class UserNotes {
 public:
  // "quib: NAME (HOST PATH): note: TEXT", the host path left out where it is empty.
  void add(std::string_view name, std::string_view hostPath, std::string_view text);
  const std::string& lines() const { return lines_; }

 private:
  std::string lines_;
};

}  // namespace quib::host
