// A small unsigned big integer for reference computations in tests: exact products, powers,
// shifts and comparisons, with nothing clever in it.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <vector>

namespace quib::test {

// Exact arithmetic on unsigned integers of unbounded size, held as 32-bit limbs with the least
// significant first. Zero is the empty vector and otherwise the top limb is nonzero, so every
// operation that could leave zero limbs on top ends in trim(). Equality and ordering rely on that
// form. multiplyBy and divideBy change the number in place, while the product, shift and distance
// build a new one.
class BigInteger {
 public:
  BigInteger() = default;
  explicit BigInteger(std::uint64_t value) {
    while (value != 0) {
      limbs_.push_back(static_cast<std::uint32_t>(value));
      value >>= 32;
    }
  }
  static BigInteger power(std::uint32_t base, unsigned exponent) {
    BigInteger result(1);
    for (unsigned i = 0; i < exponent; ++i)
      result.multiplyBy(base);
    return result;
  }

  bool isZero() const { return limbs_.empty(); }

  void multiplyBy(std::uint32_t factor) {
    std::uint64_t carry = 0;
    for (auto& limb : limbs_) {
      const std::uint64_t product = std::uint64_t{limb} * factor + carry;
      limb = static_cast<std::uint32_t>(product);
      carry = product >> 32;
    }
    if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
    trim();
  }

  friend BigInteger operator*(const BigInteger& a, const BigInteger& b) {
    BigInteger result;
    result.limbs_.assign(a.limbs_.size() + b.limbs_.size(), 0);
    for (std::size_t i = 0; i < a.limbs_.size(); ++i) {
      std::uint64_t carry = 0;
      for (std::size_t j = 0; j < b.limbs_.size(); ++j) {
        // The sum cannot overflow: (2^32-1)^2 plus two more terms of 2^32-1 is exactly 2^64-1.
        const std::uint64_t t =
            std::uint64_t{a.limbs_[i]} * b.limbs_[j] + result.limbs_[i + j] + carry;
        result.limbs_[i + j] = static_cast<std::uint32_t>(t);
        carry = t >> 32;
      }
      // Earlier rows reached one limb less far, so this limb is still zero and takes the carry
      // whole.
      result.limbs_[i + b.limbs_.size()] += static_cast<std::uint32_t>(carry);
    }
    result.trim();
    return result;
  }

  BigInteger shiftedLeft(unsigned bits) const {
    BigInteger result;
    if (isZero()) return result;
    result.limbs_.assign(bits / 32, 0);
    const unsigned shift = bits % 32;
    std::uint32_t carry = 0;
    for (const auto limb : limbs_) {
      result.limbs_.push_back((limb << shift) | carry);
      // A shift by 32 would be undefined for a 32-bit limb, so whole-limb shifts carry nothing.
      // Shifting 1 by 33 puts down one zero limb, then 1 << 1, giving {0, 2}.
      carry = shift == 0 ? 0 : limb >> (32 - shift);
    }
    result.limbs_.push_back(carry);
    result.trim();
    return result;
  }

  // |a - b|
  friend BigInteger distance(const BigInteger& a, const BigInteger& b) {
    const bool aLarger = a >= b;
    const BigInteger& big = aLarger ? a : b;
    const BigInteger& small = aLarger ? b : a;
    BigInteger result = big;
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < result.limbs_.size(); ++i) {
      std::int64_t t = std::int64_t{result.limbs_[i]} - borrow -
                       (i < small.limbs_.size() ? std::int64_t{small.limbs_[i]} : 0);
      borrow = t < 0 ? 1 : 0;
      // A negative difference gets 2^32 back, lent by the next limb. For 2^32 - 1, the low limb
      // gives 0 - 1 = -1 and becomes 0xFFFFFFFF, and the borrow brings the upper limb to 0, which
      // trim() drops.
      result.limbs_[i] = static_cast<std::uint32_t>(t + (borrow << 32));
    }
    result.trim();
    return result;
  }

  // Divides by a small divisor in place and gives the remainder.
  std::uint32_t divideBy(std::uint32_t divisor) {
    std::uint64_t remainder = 0;
    for (std::size_t i = limbs_.size(); i-- > 0;) {
      // The remainder stays below the divisor, which must not be zero, so each quotient fits in 32
      // bits.
      const std::uint64_t t = (remainder << 32) | limbs_[i];
      limbs_[i] = static_cast<std::uint32_t>(t / divisor);
      remainder = t % divisor;
    }
    trim();
    return static_cast<std::uint32_t>(remainder);
  }

  friend std::strong_ordering operator<=>(const BigInteger& a, const BigInteger& b) {
    // With no zero limbs on top, more limbs means a larger number.
    if (a.limbs_.size() != b.limbs_.size()) return a.limbs_.size() <=> b.limbs_.size();
    for (std::size_t i = a.limbs_.size(); i-- > 0;) {
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] <=> b.limbs_[i];
    }
    return std::strong_ordering::equal;
  }
  friend bool operator==(const BigInteger& a, const BigInteger& b) { return a.limbs_ == b.limbs_; }

 private:
  void trim() {
    while (!limbs_.empty() && limbs_.back() == 0)
      limbs_.pop_back();
  }
  std::vector<std::uint32_t> limbs_;
};

}  // namespace quib::test
