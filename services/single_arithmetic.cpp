#include "services/single_arithmetic.hpp"

#include <bit>
#include <cmath>

#include "host/arithmetic/extended.hpp"
#include "services/errors.hpp"
#include "services/run.hpp"

namespace quib {

namespace {

// Whether a Single holds a non-zero whole number below 2^24 in magnitude, such as a line counter:
// its exponent lies in 0..23 and no significand bit stands below the binary point.
bool isSmallWholeNumber(Single s) {
  const int exponent = static_cast<int>((s.bits >> 23) & 0xFF) - 127;
  return exponent >= 0 && exponent <= 23 && (s.bits & (0x007FFFFFu >> exponent)) == 0;
}

// The value of a Single for which isSmallWholeNumber holds.
std::int32_t smallWholeValue(Single s) {
  const int exponent = static_cast<int>((s.bits >> 23) & 0xFF) - 127;
  const auto magnitude =
      static_cast<std::int32_t>(((s.bits & 0x007FFFFFu) | 0x00800000u) >> (23 - exponent));
  return (s.bits & host::kSingleSignBit) ? -magnitude : magnitude;
}

}  // namespace

std::int16_t roundToInteger(Run& run, CallSite site, Single value) {
  enterService(run, site);
  // A whole number, such as a line counter, is its own rounding.
  if (isSmallWholeNumber(value)) {
    const std::int32_t whole = smallWholeValue(value);
    if (whole >= -32768 && whole <= 32767) return static_cast<std::int16_t>(whole);
  }
  const host::SingleMagnitude v = host::singleMagnitude(value);
  std::int32_t magnitude = 0;
  // A Single with e >= 0 is at least 2^23, far outside the range.
  if (v.e >= 0) raiseError(run, error::overflow);
  const int shift = -v.e;
  if (shift <= 25) {  // else below 1/4: rounds to 0
    const std::uint32_t whole = v.m >> shift;
    const std::uint32_t rest = v.m & ((1u << shift) - 1);
    const std::uint32_t half = 1u << (shift - 1);
    magnitude =
        static_cast<std::int32_t>(whole + ((rest > half || (rest == half && (whole & 1))) ? 1 : 0));
  }
  const std::int32_t rounded = (value.bits & host::kSingleSignBit) ? -magnitude : magnitude;
  if (rounded < -32768 || rounded > 32767) raiseError(run, error::overflow);
  return static_cast<std::int16_t>(rounded);
}

Single addSingles(Run& run, CallSite site, Single a, Single b) {
  enterService(run, site);
  // Whole numbers such as counters: a sum below 2^24 in magnitude is exact, so the processor's
  // addition gives it whatever its rounding mode; only its zero is made +0 here.
  if (isSmallWholeNumber(a) && isSmallWholeNumber(b)) {
    const float sum = std::bit_cast<float>(a.bits) + std::bit_cast<float>(b.bits);
    if (sum == 0.0f) return {};
    if (std::fabs(sum) < 16777216.0f) return {std::bit_cast<std::uint32_t>(sum)};
  }
  const auto sum = host::roundedSum(a, b);
  if (sum.overflow) raiseError(run, error::overflow);
  return sum.value;
}

std::weak_ordering compareSingles(Single a, Single b) {
  auto key = [](Single s) {
    const auto magnitude = static_cast<std::int64_t>(s.bits & ~host::kSingleSignBit);
    return (s.bits & host::kSingleSignBit) ? -magnitude : magnitude;
  };
  return key(a) <=> key(b);
}

}  // namespace quib
