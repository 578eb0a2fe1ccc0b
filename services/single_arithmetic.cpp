#include "services/single_arithmetic.hpp"

#include <optional>

#include "host/extended.hpp"
#include "services/errors.hpp"
#include "services/run.hpp"

namespace quib {

std::int16_t roundToInteger(Run& run, CallSite site, Single value) {
  enterService(run, site);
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

namespace {

// The value of a Single that holds a non-zero whole number below 2^24 in magnitude, such as a
// line counter; none for any other Single.
std::optional<std::int32_t> smallWholeNumber(Single s) {
  const std::uint32_t magnitude = s.bits & ~host::kSingleSignBit;
  const int exponent = static_cast<int>(magnitude >> 23) - 127;
  if (magnitude == 0 || exponent < 0 || exponent > 23) return std::nullopt;
  const std::uint32_t significand = (magnitude & 0x007FFFFFu) | 0x00800000u;
  const int fraction = 23 - exponent;
  if ((significand & ((1u << fraction) - 1)) != 0) return std::nullopt;
  const auto value = static_cast<std::int32_t>(significand >> fraction);
  return (s.bits & host::kSingleSignBit) ? -value : value;
}

}  // namespace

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
