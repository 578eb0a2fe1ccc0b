#include "services/single_format.hpp"

#include <array>
#include <bit>
#include <optional>

#include "host/extended.hpp"
#include "services/errors.hpp"
#include "services/run.hpp"

namespace quib {

namespace {

__extension__ typedef unsigned __int128 UInt128;

constexpr std::uint32_t kSignBit = 0x80000000u;
constexpr std::uint32_t kTenToThe8 = 100000000;

// 5^0 .. 5^55: enough for the smallest subnormal Single scaled up to 8 digits.
constexpr std::array<UInt128, 56> kPowersOfFive = [] {
  std::array<UInt128, 56> powers{};
  UInt128 power = 1;
  for (auto& p : powers) {
    p = power;
    power *= 5;
  }
  return powers;
}();

// A finite Single's magnitude as m × 2^e with m an integer below 2^24.
struct BinaryValue {
  std::uint32_t m;
  int e;
};
BinaryValue binaryValue(Single value) {
  const auto field = static_cast<int>((value.bits >> 23) & 0xFF);
  const std::uint32_t fraction = value.bits & 0x007FFFFFu;
  if (field == 0) return {fraction, -149};
  return {fraction | 0x00800000u, field - 150};
}

// floor(m × 2^e × 10^s), for an s that makes it a number of 8 or 9 digits.
std::uint64_t scaledFloor(BinaryValue v, int s) {
  if (s >= 0) {
    const UInt128 five = kPowersOfFive[static_cast<std::size_t>(s)];
    const int shift = -(v.e + s);
    if (shift <= 0) return static_cast<std::uint64_t>((v.m * five) << -shift);
    // m × 5^s may need up to 152 bits: form it from two 64-bit halves of 5^s.
    const UInt128 low = v.m * static_cast<UInt128>(static_cast<std::uint64_t>(five));
    const UInt128 high = v.m * (five >> 64);
    if (shift >= 64) return static_cast<std::uint64_t>((high + (low >> 64)) >> (shift - 64));
    return static_cast<std::uint64_t>(((high << 64) + low) >> shift);
  }
  // Values of 10^8 and more: m × 2^e / 10^t with e ≥ t, so the dividend is a whole number.
  const int t = -s;
  const UInt128 dividend = static_cast<UInt128>(v.m) << (v.e - t);
  return static_cast<std::uint64_t>(dividend / kPowersOfFive[static_cast<std::size_t>(t)]);
}

}  // namespace

SevenDigits sevenDigits(Single value) {
  const BinaryValue v = binaryValue(value);
  // The leading bit's power of two fixes the number of decimal digits to within one: 10^d' is at
  // most the value, and 10^(d'+2) more than it. Scaling by 10^(7-d') gives 8 or 9 digits.
  const int leadingBit = v.e + 31 - std::countl_zero(v.m);
  const int decimalEstimate = (leadingBit * 78913) >> 18;  // floor(leadingBit × log10 2)
  int s = 7 - decimalEstimate;
  std::uint64_t q = scaledFloor(v, s);
  if (q >= kTenToThe8) {
    q /= 10;  // the floor of a floor divided by ten is the floor for one digit fewer
    --s;
  }
  // q holds the first 8 digits of the exact value: the eighth decides, a half rounding up.
  auto digits = static_cast<std::uint32_t>(q / 10 + (q % 10 >= 5 ? 1 : 0));
  int exponent = 1 - s;
  while (digits % 10 == 0) {  // a carry to 10^7 ends here as "1"
    digits /= 10;
    ++exponent;
  }
  return {digits, exponent};
}

std::size_t formatSingleText(Single value, char* out) {
  char* at = out;
  *at++ = (value.bits & kSignBit) ? '-' : ' ';
  if ((value.bits & ~kSignBit) == 0) {
    out[0] = ' ';
    *at++ = '0';
    return static_cast<std::size_t>(at - out);
  }
  const SevenDigits rounded = sevenDigits(value);
  char digits[7] = {};
  int length = 0;
  for (std::uint32_t d = rounded.digits; d != 0; d /= 10)
    ++length;
  for (std::uint32_t d = rounded.digits, i = length; i-- > 0; d /= 10) {
    digits[i] = static_cast<char>('0' + d % 10);
  }
  const int n = rounded.exponent;
  const int beforePoint = length + n;
  auto put = [&](const char* from, int count) {
    for (int i = 0; i < count; ++i)
      *at++ = from[i];
  };
  auto zeros = [&](int count) {
    for (int i = 0; i < count; ++i)
      *at++ = '0';
  };
  if (n >= -7 && n <= 7 && beforePoint <= 7) {
    if (beforePoint <= 0) {
      *at++ = '.';
      zeros(-beforePoint);
      put(digits, length);
    } else if (beforePoint < length) {
      put(digits, beforePoint);
      *at++ = '.';
      put(digits + beforePoint, length - beforePoint);
    } else {
      put(digits, length);
      zeros(beforePoint - length);
    }
  } else {
    *at++ = digits[0];
    if (length > 1) {
      *at++ = '.';
      put(digits + 1, length - 1);
    }
    const int x = n + length - 1;  // within -45..38 for every Single
    const int magnitude = x < 0 ? -x : x;
    *at++ = 'E';
    *at++ = x < 0 ? '-' : '+';
    *at++ = static_cast<char>('0' + magnitude / 10);
    *at++ = static_cast<char>('0' + magnitude % 10);
  }
  return static_cast<std::size_t>(at - out);
}

StringValue formatSingle(Run& run, CallSite site, Single value) {
  enterService(run, site);
  char text[13];
  const std::size_t length = formatSingleText(value, text);
  return makeTemporary(run, std::string_view(text, length));
}

std::int16_t roundToInteger(Run& run, CallSite site, Single value) {
  enterService(run, site);
  const BinaryValue v = binaryValue(value);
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
  const std::int32_t rounded = (value.bits & kSignBit) ? -magnitude : magnitude;
  if (rounded < -32768 || rounded > 32767) raiseError(run, error::overflow);
  return static_cast<std::int16_t>(rounded);
}

namespace {

// The value of a Single that holds a non-zero whole number below 2^24 in magnitude, such as a
// line counter; none for any other Single.
std::optional<std::int32_t> smallWholeNumber(Single s) {
  const std::uint32_t magnitude = s.bits & ~kSignBit;
  const int exponent = static_cast<int>(magnitude >> 23) - 127;
  if (magnitude == 0 || exponent < 0 || exponent > 23) return std::nullopt;
  const std::uint32_t significand = (magnitude & 0x007FFFFFu) | 0x00800000u;
  const int fraction = 23 - exponent;
  if ((significand & ((1u << fraction) - 1)) != 0) return std::nullopt;
  const auto value = static_cast<std::int32_t>(significand >> fraction);
  return (s.bits & kSignBit) ? -value : value;
}

// The Single of a whole number of at most 2^24 in magnitude: exact.
Single singleOfWholeNumber(std::int32_t n) {
  if (n == 0) return {};
  const std::uint32_t sign = n < 0 ? kSignBit : 0u;
  const auto magnitude = static_cast<std::uint32_t>(n < 0 ? -n : n);
  const int top = 31 - std::countl_zero(magnitude);
  const std::uint32_t significand = top <= 23 ? magnitude << (23 - top) : magnitude >> (top - 23);
  return {sign | (static_cast<std::uint32_t>(127 + top) << 23) | (significand & 0x007FFFFFu)};
}

}  // namespace

Single addSingles(Run& run, CallSite site, Single a, Single b) {
  enterService(run, site);
  // Whole numbers such as counters add exactly in integers while the sum stays within 2^24.
  const auto x = smallWholeNumber(a);
  const auto y = smallWholeNumber(b);
  if (x && y) {
    const std::int32_t sum = *x + *y;
    if (sum >= -0x01000000 && sum <= 0x01000000) return singleOfWholeNumber(sum);
  }
  const auto sum = host::roundedSum(a, b);
  if (sum.overflow) raiseError(run, error::overflow);
  return sum.value;
}

std::weak_ordering compareSingles(Single a, Single b) {
  auto key = [](Single s) {
    const auto magnitude = static_cast<std::int64_t>(s.bits & ~kSignBit);
    return (s.bits & kSignBit) ? -magnitude : magnitude;
  };
  return key(a) <=> key(b);
}

}  // namespace quib
