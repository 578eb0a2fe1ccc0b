#include "host/extended.hpp"

#include <bit>
#include <utility>

namespace quib::host {

namespace {

__extension__ typedef unsigned __int128 UInt128;

constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;

// A binary interchange format: significand bits including the hidden one, and exponent field.
struct Format {
  int precision;
  int exponentBits;
  int bias() const { return (1 << (exponentBits - 1)) - 1; }
  int minNormalExponent() const { return 1 - bias(); }
  std::uint64_t infinityBits() const {
    return ((std::uint64_t{1} << exponentBits) - 1) << (precision - 1);
  }
};
constexpr Format kDoubleFormat{53, 11};
constexpr Format kSingleFormat{24, 8};

// Rounds the magnitude of `value` into `format` and gives its bits without the sign.
Rounded<std::uint64_t> roundMagnitude(const Extended& value, const Format& format) {
  if (value.isZero()) return {0};
  const int leadingBit = value.exponent + 63;
  // Bits dropped from the 64-bit significand: the excess over the format's precision, and below
  // the normal range as many more as the value lies below it.
  int drop = 64 - format.precision;
  const bool subnormal = leadingBit < format.minNormalExponent();
  if (subnormal) drop += format.minNormalExponent() - leadingBit;
  if (drop > 64) return {0};  // below half the smallest subnormal

  const std::uint64_t kept = drop == 64 ? 0 : value.significand >> drop;
  const std::uint64_t rest =
      drop == 64 ? value.significand : value.significand & ((std::uint64_t{1} << drop) - 1);
  const std::uint64_t half = std::uint64_t{1} << (drop - 1);
  const std::uint64_t rounded = kept + ((rest > half || (rest == half && (kept & 1))) ? 1 : 0);

  // The hidden bit of a normal significand adds one to the exponent field, and a carry out of the
  // significand another, so the sum is the right pattern in every case. A subnormal that rounds
  // up to the smallest normal number gets its exponent field the same way.
  std::uint64_t bits = rounded;
  if (!subnormal) {
    const auto field = static_cast<std::uint64_t>(leadingBit + format.bias());
    bits += (field - 1) << (format.precision - 1);
  }
  if (bits >= format.infinityBits()) return {0, true};
  return {bits};
}

}  // namespace

Extended extendedFromUnsigned(std::uint64_t value) {
  if (value == 0) return {};
  const int shift = std::countl_zero(value);
  return {value << shift, -shift, false};
}

namespace {
// The exact Extended of a finite pattern with `format`'s layout.
Extended extendedFromPattern(std::uint64_t bits, const Format& format) {
  const int fractionBits = format.precision - 1;
  const int width = fractionBits + format.exponentBits;
  const bool negative = (bits >> width) & 1;
  const auto field = static_cast<int>((bits >> fractionBits) & ((1u << format.exponentBits) - 1));
  std::uint64_t significand = bits & ((std::uint64_t{1} << fractionBits) - 1);
  int exponent = format.minNormalExponent() - fractionBits;
  if (field != 0) {
    significand |= std::uint64_t{1} << fractionBits;
    exponent += field - 1;
  }
  Extended result = extendedFromUnsigned(significand);
  if (!result.isZero()) result.exponent += exponent;
  result.negative = negative;
  return result;
}
}  // namespace

Extended extendedFromDouble(Double value) {
  return extendedFromPattern(value.bits, kDoubleFormat);
}

Extended extendedFromSingle(Single value) {
  return extendedFromPattern(value.bits, kSingleFormat);
}

Extended multiply(const Extended& a, const Extended& b) {
  const bool negative = a.negative != b.negative;
  if (a.isZero() || b.isZero()) return {0, 0, negative};
  UInt128 product = static_cast<UInt128>(a.significand) * b.significand;
  std::int32_t exponent = a.exponent + b.exponent + 64;
  // Both factors are at least 2^63, so the product is at least 2^126: one shift normalises it.
  if (!(product >> 127)) {
    product <<= 1;
    --exponent;
  }
  auto high = static_cast<std::uint64_t>(product >> 64);
  const auto low = static_cast<std::uint64_t>(product);
  if (low > kTopBit || (low == kTopBit && (high & 1))) {
    if (++high == 0) {
      high = kTopBit;
      ++exponent;
    }
  }
  return {high, exponent, negative};
}

Rounded<Double> roundToDouble(const Extended& value) {
  const auto magnitude = roundMagnitude(value, kDoubleFormat);
  const std::uint64_t sign = value.negative ? kTopBit : 0;
  return {Double{sign | magnitude.value}, magnitude.overflow};
}

Rounded<Single> roundToSingle(const Extended& value) {
  const auto magnitude = roundMagnitude(value, kSingleFormat);
  const std::uint32_t sign = value.negative ? 0x80000000u : 0u;
  return {Single{sign | static_cast<std::uint32_t>(magnitude.value)}, magnitude.overflow};
}

Rounded<Single> roundedSum(Single a, Single b) {
  Extended x = extendedFromSingle(a);
  Extended y = extendedFromSingle(b);
  if (x.isZero() && y.isZero()) return {Single{a.bits & b.bits & 0x80000000u}};
  if (x.isZero()) return {b};
  if (y.isZero()) return {a};
  if (y.exponent > x.exponent || (y.exponent == x.exponent && y.significand > x.significand)) {
    std::swap(x, y);
  }
  // Both significands hold 24 bits at the top; with the larger value's significand shifted down
  // by one there is room for a carry. Bits of the smaller one shifted out of 64 bits leave a
  // sticky bit at the bottom, far below the bits a Single keeps, so the rounding sees whether
  // anything was lost.
  const std::uint64_t larger = x.significand >> 1;
  const int distance = x.exponent - y.exponent + 1;
  std::uint64_t smaller = 0;
  if (distance < 64) {
    smaller = y.significand >> distance;
    if (smaller << distance != y.significand) smaller |= 1;
  } else {
    smaller = 1;
  }
  const std::uint64_t sum = x.negative == y.negative ? larger + smaller : larger - smaller;
  if (sum == 0) return {Single{0}};  // opposite values give +0
  Extended exact = extendedFromUnsigned(sum);
  exact.exponent += x.exponent + 1;
  exact.negative = x.negative;
  return roundToSingle(exact);
}

}  // namespace quib::host
