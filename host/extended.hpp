// Exact software double-extended arithmetic: numbers with a 64-bit significand and a wide
// exponent, each product rounded to 64 bits (to nearest, ties to even), and the rounding of such
// numbers to Doubles and Singles. Everything is integer arithmetic, so every host gives the same
// bits whatever its floating-point unit or mode.
#pragma once

#include <cstdint>

#include "host/numbers.hpp"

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

}  // namespace quib::host
