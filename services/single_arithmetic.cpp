#include "services/single_arithmetic.hpp"

#include <bit>
#include <cmath>
#include <optional>

#include "host/extended.hpp"
#include "services/errors.hpp"
#include "services/run.hpp"

namespace quib {

namespace {

// The value of a Single that holds a non-zero whole number below 2^24 in magnitude, such as a
// line counter; none for any other Single. The processor's conversions are exact for these.
std::optional<std::int32_t> smallWholeNumber(Single s) {
  const auto number = std::bit_cast<float>(s.bits);
  if (!(std::fabs(number) < 16777216.0f)) return std::nullopt;  // NaN too
  const auto value = static_cast<std::int32_t>(number);
  if (value == 0 || static_cast<float>(value) != number) return std::nullopt;
  return value;
}

}  // namespace

std::int16_t roundToInteger(Run& run, CallSite site, Single value) {
  enterService(run, site);
  // A whole number, such as a line counter, is its own rounding.
  if (const auto whole = smallWholeNumber(value); whole && *whole >= -32768 && *whole <= 32767) {
    return static_cast<std::int16_t>(*whole);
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
  // Whole numbers such as counters add exactly in integers while the sum stays within 2^24.
  const auto x = smallWholeNumber(a);
  const auto y = smallWholeNumber(b);
  if (x && y) {
    const std::int32_t sum = *x + *y;
    if (sum >= -0x01000000 && sum <= 0x01000000) return singleFromInteger(sum);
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
