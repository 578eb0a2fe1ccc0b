// The two binary floating-point types of the run-time, held as their bit patterns so that no host
// floating-point mode ever takes part: a Double (binary64) and a Single (binary32).
#pragma once

#include <cstdint>

namespace quib::host {

struct Double {
  std::uint64_t bits = 0;
  friend bool operator==(Double, Double) = default;
};

struct Single {
  std::uint32_t bits = 0;
  friend bool operator==(Single, Single) = default;
};

inline constexpr std::uint32_t kSingleSignBit = 0x80000000u;

// A finite Single's magnitude as m × 2^e with m an integer below 2^24.
struct SingleMagnitude {
  std::uint32_t m;
  int e;
};
constexpr SingleMagnitude singleMagnitude(Single value) {
  const auto field = static_cast<int>((value.bits >> 23) & 0xFF);
  const std::uint32_t fraction = value.bits & 0x007FFFFFu;
  if (field == 0) return {fraction, -149};
  return {fraction | 0x00800000u, field - 150};
}

}  // namespace quib::host
