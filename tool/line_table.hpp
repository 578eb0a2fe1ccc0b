// The line table: one string variable per line of the file, slot k holding line k. Slot 0 is
// never used. It starts with slots 1 to 100 and grows for a longer file, so every line is kept.
#pragma once

#include <cstdint>
#include <vector>

#include "services/strings.hpp"

namespace quib {
struct Run;
}

namespace quib::tool {

class LineTable {
 public:
  explicit LineTable(Run& run);

  // The variable of slot k (k >= 1), made when the table first reaches it.
  StringVariable slot(std::int16_t k);

  static constexpr std::int16_t kTargetLine = 8;

 private:
  Run& run_;
  std::vector<StringVariable> slots_;
};

}  // namespace quib::tool
