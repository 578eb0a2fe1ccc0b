#include "host/arithmetic/extended.hpp"

#include <utility>

namespace quib::host {

namespace {
using detail::Format;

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
  return extendedFromPattern(value.bits, detail::kDoubleFormat);
}

Extended extendedFromSingle(Single value) {
  return extendedFromPattern(value.bits, detail::kSingleFormat);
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
