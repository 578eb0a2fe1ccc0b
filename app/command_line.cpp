/*
 * Joins the arguments as it goes and gives up as soon as the tail passes 126 characters.
 */
#include "app/command_line.hpp"

namespace quib::app {

std::optional<std::string> commandTailFromArguments(int argc, const char* const* argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    tail += ' ';
    tail += argv[i];
    if (tail.size() > kMaxCommandTail) return std::nullopt;
  }
  return tail;
}

}  // namespace quib::app
