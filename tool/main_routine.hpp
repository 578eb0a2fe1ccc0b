// The tool's top level: split the command tail into file name and amount, show the screen text,
// rewrite the file, end the run.
#pragma once

#include <cstdint>

namespace quib {
struct Run;
}

namespace quib::tool {

// The amount is the command tail's last three characters; the file name is what comes before.
inline constexpr std::int16_t kAmountWidth = 3;

// Entered once by the run frame; never returns.
[[noreturn]] void mainRoutine(Run& run);

}  // namespace quib::tool
