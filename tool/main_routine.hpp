// The tool's top level: split the command tail into file name and amount, show the screen text,
// rewrite the file, end the run.
#pragma once

namespace quib {
struct Run;
}

namespace quib::tool {

// Entered once by the run frame; never returns.
[[noreturn]] void mainRoutine(Run& run);

}  // namespace quib::tool
