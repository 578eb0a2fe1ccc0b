// The Single arithmetic of the tool's rewrite: whole numbers as Singles, rounding to a 16-bit
// integer, addition and comparison.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>

#include "services/call_site.hpp"
#include "services/numbers.hpp"

namespace quib {

struct Run;

// The Single of a whole number of at most 2^24 in magnitude, such as a line counter: exact.
constexpr Single singleFromInteger(std::int32_t n) {
  if (n == 0) return {};
  const std::uint32_t sign = n < 0 ? host::kSingleSignBit : 0u;
  const auto magnitude = static_cast<std::uint32_t>(n < 0 ? -n : n);
  const int top = 31 - std::countl_zero(magnitude);
  const std::uint32_t significand = top <= 23 ? magnitude << (23 - top) : magnitude >> (top - 23);
  return {sign | (static_cast<std::uint32_t>(127 + top) << 23) | (significand & 0x007FFFFFu)};
}

// The value rounded to an integer, ties to even. Error 6 when that lies outside -32768..32767.
std::int16_t roundToInteger(Run& run, CallSite site, Single value);

// The exact sum rounded to a Single, ties to even; opposite values give +0. Error 6 when the
// sum's magnitude rounds beyond the largest Single.
Single addSingles(Run& run, CallSite site, Single a, Single b);

// Exact comparison of two finite Singles; -0 equals +0.
std::weak_ordering compareSingles(Single a, Single b);

}  // namespace quib
