// The two binary floating-point types of the run-time, held as their bit patterns so that no host
// floating-point mode ever takes part: a Double (binary64) and a Single (binary32).
#pragma once

#include <cstdint>

namespace quib {

struct Double {
  std::uint64_t bits = 0;
  friend bool operator==(Double, Double) = default;
};

struct Single {
  std::uint32_t bits = 0;
  friend bool operator==(Single, Single) = default;
};

// The Single that holds a 16-bit integer, such as a line counter; every such integer is exact.
constexpr Single singleFromInteger(std::int16_t n) {
  if (n == 0) return {};
  const std::uint32_t sign = n < 0 ? 0x80000000u : 0u;
  auto magnitude = static_cast<std::uint32_t>(n < 0 ? -static_cast<std::int32_t>(n) : n);
  std::uint32_t exponent = 127 + 23;
  while (magnitude < 0x00800000u) {
    magnitude <<= 1;
    --exponent;
  }
  return {sign | (exponent << 23) | (magnitude & 0x007FFFFFu)};
}

}  // namespace quib
