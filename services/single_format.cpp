#include "services/single_format.hpp"

#include <array>
#include <bit>

#include "services/run.hpp"

namespace quib {

namespace {

__extension__ typedef unsigned __int128 UInt128;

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

// floor(m × 2^e × 10^s), for an s that makes it a number of 8 or 9 digits.
std::uint64_t scaledFloor(host::SingleMagnitude v, int s) {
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
  const host::SingleMagnitude v = host::singleMagnitude(value);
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
  *at++ = (value.bits & host::kSingleSignBit) ? '-' : ' ';
  if ((value.bits & ~host::kSingleSignBit) == 0) {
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

}  // namespace quib
