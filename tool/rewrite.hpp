// The rewrite: load every line of the file, replace line 8 with its value plus the amount, and
// write all the lines back under the same name.
#pragma once

#include "services/numbers.hpp"
#include "services/strings.hpp"

namespace quib {
struct Run;
}

namespace quib::tool {

void rewriteFile(Run& run, StringVariable fileName, Single amount);

}  // namespace quib::tool
