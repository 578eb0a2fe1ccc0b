// The two options a Linux user tries first, which DOS never had: they are answered before any
// part of the host exists, so nothing is cleared, drawn or touched.
#pragma once

#include <optional>
#include <string_view>

namespace quib::app {

// The text `--help` or `--version` prints when it is the only argument; none for any other
// command line, which is the DOS command tail (`-h` included).
std::optional<std::string_view> linuxOptionText(int argc, const char* const* argv);

}  // namespace quib::app
