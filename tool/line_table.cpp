/*
 * Keeps string variables in a vector that only grows, so line k sits at index k without an offset.
 */
#include "tool/line_table.hpp"

#include "services/run.hpp"

namespace quib::tool {

namespace {
constexpr std::size_t kFirstSlots = 101;
}

LineTable::LineTable(Run& run) : run_(run) {
  slots_.reserve(kFirstSlots);
  while (slots_.size() < kFirstSlots)
    slots_.push_back(run_.strings.newVariable());
}

StringVariable LineTable::slot(std::int16_t k) {
  const auto index = static_cast<std::size_t>(k);
  // With the first 101 slots, indexes 0 to 100, asking for k = 101 appends exactly one.
  while (slots_.size() <= index)
    slots_.push_back(run_.strings.newVariable());
  return slots_[index];
}

}  // namespace quib::tool
