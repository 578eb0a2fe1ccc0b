// Exact software double-extended arithmetic: numbers with a 64-bit significand and a wide
// exponent, each product rounded to 64 bits (to nearest, ties to even), and the rounding of such
// numbers to Doubles and Singles. Everything is integer arithmetic, so every host gives the same
// bits whatever its floating-point unit or mode.
#pragma once

#include <bit>
#include <cstdint>

#include "host/arithmetic/numbers.hpp"

namespace quib::host {

// The value (-1)^negative × significand × 2^exponent. The significand's top bit is set unless the
// value is zero, which has significand 0.
struct Extended {
  std::uint64_t significand = 0;
  std::int32_t exponent = 0;
  bool negative = false;

  bool isZero() const { return significand == 0; }
  friend bool operator==(const Extended&, const Extended&) = default;
};

// Exact conversions.
Extended extendedFromUnsigned(std::uint64_t value);
Extended extendedFromDouble(Double value);
Extended extendedFromSingle(Single value);

// The product rounded to a 64-bit significand, to nearest with ties to even.
Extended multiply(const Extended& a, const Extended& b);

// A rounding to a narrower format, to nearest with ties to even, below the normal range to
// subnormals or zero. `overflow` is set when the rounded magnitude would reach 2^(emax+1), that
// is when the value is at least halfway between the largest finite number and that power; the
// value is then not meaningful.
template <typename T>
struct Rounded {
  T value;
  bool overflow = false;
};

Rounded<Double> roundToDouble(const Extended& value);
Rounded<Single> roundToSingle(const Extended& value);

// The exact sum of two Singles rounded to a Single; opposite values give +0.
Rounded<Single> roundedSum(Single a, Single b);

// The conversions, the product and the roundings are defined here, so that the number parser's
// few steps per text compile into its own code.

namespace detail {

__extension__ typedef unsigned __int128 UInt128;

inline constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;

// A binary interchange format: significand bits including the hidden one, and exponent field.
struct Format {
  int precision;
  int exponentBits;
  constexpr int bias() const { return (1 << (exponentBits - 1)) - 1; }
  constexpr int minNormalExponent() const { return 1 - bias(); }
  constexpr std::uint64_t infinityBits() const {
    return ((std::uint64_t{1} << exponentBits) - 1) << (precision - 1);
  }
};
inline constexpr Format kDoubleFormat{53, 11};
inline constexpr Format kSingleFormat{24, 8};

// Rounds the magnitude of `value` into `format` and gives its bits without the sign.
template <const Format& format>
Rounded<std::uint64_t> roundMagnitude(const Extended& value) {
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

}  // namespace detail

inline Extended extendedFromUnsigned(std::uint64_t value) {
  if (value == 0) return {};
  const int shift = std::countl_zero(value);
  return {value << shift, -shift, false};
}

inline Extended multiply(const Extended& a, const Extended& b) {
  const bool negative = a.negative != b.negative;
  if (a.isZero() || b.isZero()) return {0, 0, negative};
  detail::UInt128 product = static_cast<detail::UInt128>(a.significand) * b.significand;
  std::int32_t exponent = a.exponent + b.exponent + 64;
  // Both factors are at least 2^63, so the product is at least 2^126: one shift normalises it.
  if (!(product >> 127)) {
    product <<= 1;
    --exponent;
  }
  auto high = static_cast<std::uint64_t>(product >> 64);
  const auto low = static_cast<std::uint64_t>(product);
  if (low > detail::kTopBit || (low == detail::kTopBit && (high & 1))) {
    if (++high == 0) {
      high = detail::kTopBit;
      ++exponent;
    }
  }
  return {high, exponent, negative};
}

inline Rounded<Double> roundToDouble(const Extended& value) {
  const auto magnitude = detail::roundMagnitude<detail::kDoubleFormat>(value);
  const std::uint64_t sign = value.negative ? detail::kTopBit : 0;
  return {Double{sign | magnitude.value}, magnitude.overflow};
}

inline Rounded<Single> roundToSingle(const Extended& value) {
  const auto magnitude = detail::roundMagnitude<detail::kSingleFormat>(value);
  const std::uint32_t sign = value.negative ? 0x80000000u : 0u;
  return {Single{sign | static_cast<std::uint32_t>(magnitude.value)}, magnitude.overflow};
}

}  // namespace quib::host
