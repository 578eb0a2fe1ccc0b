// The command tail that DOS would hand the tool, made from the arguments of a Linux process.
#pragma once

#include <optional>
#include <string>

namespace quib::app {

// The longest tail DOS can hand a program.
inline constexpr std::size_t kMaxCommandTail = 126;

// A blank followed by the arguments joined by single blanks; empty with no argument. None when
// the tail would be longer than DOS can hand over.
std::optional<std::string> commandTailFromArguments(int argc, const char* const* argv);

}  // namespace quib::app
