// A call site in the tool's code: the offset, within the tool's code segment, of the instruction
// that follows a service call. The tool names the site with each call; a report shows it.
#pragma once

#include <cstdint>

namespace quib {

struct CallSite {
  std::uint16_t offset = 0;
};

}  // namespace quib
