#include "host/arithmetic/extended.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "services/powers_of_ten.hpp"
#include "tests/support/big_integer.hpp"

namespace quib::host {
namespace {

using test::BigInteger;

Extended normalised(std::uint64_t significand, std::int32_t exponent, bool negative = false) {
  Extended x = extendedFromUnsigned(significand);
  x.exponent += exponent;
  x.negative = negative;
  return x;
}

TEST(ExtendedTest, ProductsRoundToNearestWithTiesToEven) {
  const struct {
    std::uint64_t a, b, significand;
    std::int32_t exponent;
  } cases[] = {
      {0x8000000000000000, 0x8000000000000000, 0x8000000000000000, 63},
      // Exactly half a unit dropped: an odd result goes up, an even one stays.
      {0x8000000000000001, 0xC000000000000000, 0xC000000000000002, 63},
      {0x8000000000000003, 0xC000000000000000, 0xC000000000000004, 63},
      // Just below half a unit dropped.
      {0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFE, 64},
      // More than half a unit dropped.
      {0xC000000000000001, 0xAAAAAAAAAAAAAAAB, 0x8000000000000001, 64},
  };
  for (const auto& c : cases) {
    const Extended p = multiply(normalised(c.a, 0), normalised(c.b, 0));
    EXPECT_EQ(p.significand, c.significand) << std::hex << c.a << " × " << c.b;
    EXPECT_EQ(p.exponent, c.exponent) << std::hex << c.a << " × " << c.b;
  }
  EXPECT_TRUE(multiply(normalised(5, 0), Extended{}).isZero());
  EXPECT_TRUE(multiply(normalised(5, 0, true), normalised(3, 0)).negative);
}

TEST(ExtendedTest, RoundingToDoubleAtTheEdgesOfItsRange) {
  const struct {
    Extended value;
    std::uint64_t bits;
    bool overflow;
  } cases[] = {
      {normalised(1, 0), 0x3FF0000000000000, false},
      // 2^53 + 1 is halfway between two Doubles: ties go to the even one.
      {normalised((std::uint64_t{1} << 53) + 1, 0), 0x4340000000000000, false},
      {normalised((std::uint64_t{1} << 53) + 3, 0), 0x4340000000000002, false},
      // The largest Double, and the bound 2^1024 - 2^970 just below and at it.
      {normalised(0x1FFFFFFFFFFFFF, 971), 0x7FEFFFFFFFFFFFFF, false},
      {normalised(0xFFFFFFFFFFFFFBFF, 960), 0x7FEFFFFFFFFFFFFF, false},
      {normalised(0x3FFFFFFFFFFFFF, 970), 0, true},
      // Subnormals: 2^-1074, half of it (ties to zero), a bit more than half, and the rounding
      // of the largest subnormal up to the smallest normal.
      {normalised(1, -1074), 0x0000000000000001, false},
      {normalised(1, -1075), 0x0000000000000000, false},
      {normalised(0x8000000000000001, -1138), 0x0000000000000001, false},
      {normalised(1, -1200), 0x0000000000000000, false},
      {normalised(0x1FFFFFFFFFFFFF, -1075), 0x0010000000000000, false},
      {normalised(0xFFFFFFFFFFFFF, -1074), 0x000FFFFFFFFFFFFF, false},
      {normalised(3, -1075, true), 0x8000000000000002, false},
  };
  for (const auto& c : cases) {
    const auto r = roundToDouble(c.value);
    EXPECT_EQ(r.overflow, c.overflow)
        << std::hex << c.value.significand << " " << std::dec << c.value.exponent;
    if (!c.overflow) {
      EXPECT_EQ(r.value.bits, c.bits)
          << std::hex << c.value.significand << " " << std::dec << c.value.exponent;
    }
  }
}

TEST(ExtendedTest, ConversionsFromDoublesAndSinglesAreExact) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 100000; ++i) {
    const Double d{random() & 0x7FEFFFFFFFFFFFFF};
    EXPECT_EQ(roundToDouble(extendedFromDouble(d)).value, d);
    const Single s{static_cast<std::uint32_t>(random()) & 0xFF7FFFFF};
    EXPECT_EQ(roundToSingle(extendedFromSingle(s)).value, s);
  }
}

// Each constant must be the 64-bit-significand number nearest to its power: s × 2^x with
// 2^63 <= s < 2^64 and |s × 2^x - 10^p| below half of 2^x, checked in exact integers.
TEST(PowersOfTenTest, EveryConstantIsTheNearestToItsPower) {
  const auto check = [](const PowerOfTen& entry) {
    const Extended& v = entry.value;
    ASSERT_GE(v.significand, std::uint64_t{1} << 63) << entry.power;
    const BigInteger s(v.significand);
    const unsigned p = static_cast<unsigned>(entry.power < 0 ? -entry.power : entry.power);
    const BigInteger ten = BigInteger::power(10, p);
    if (entry.power > 0) {
      // Scaled by 2^c so that every term is an integer.
      const unsigned c = v.exponent < 0 ? static_cast<unsigned>(-v.exponent) : 0;
      const unsigned up = static_cast<unsigned>(v.exponent + static_cast<int>(c));
      const BigInteger a = s.shiftedLeft(up);
      const BigInteger b = ten.shiftedLeft(c);
      EXPECT_LT(distance(a, b).shiftedLeft(1), BigInteger(1).shiftedLeft(up)) << entry.power;
    } else {
      // s × 2^x ≈ 10^-p  ⇔  s × 10^p ≈ 2^-x, where half a unit is 10^p / 2.
      ASSERT_LT(v.exponent, 0);
      const BigInteger a = s * ten;
      const BigInteger b = BigInteger(1).shiftedLeft(static_cast<unsigned>(-v.exponent));
      EXPECT_LT(distance(a, b).shiftedLeft(1), ten) << entry.power;
    }
  };
  std::vector<int> powers;
  for (const auto* group : {&powers::kGroup1Positive, &powers::kGroup1Negative,
                            &powers::kGroup2Positive, &powers::kGroup2Negative}) {
    for (const auto& e : *group) {
      check(e);
      powers.push_back(e.power);
    }
  }
  for (const auto& e : powers::kGroup3Positive) {
    check(e);
    powers.push_back(e.power);
  }
  for (const auto& e : powers::kGroup3Negative) {
    check(e);
    powers.push_back(e.power);
  }
  const std::vector<int> expected = {
      1,  2,  3,  4,   5,   6,   7,   -1,  -2,  -3, -4,  -5,  -6,  -7,  8,    16,   24,   32,  40,
      48, 56, -8, -16, -24, -32, -40, -48, -56, 64, 128, 192, 256, -64, -128, -192, -256, -320};
  EXPECT_EQ(powers, expected);
}

#if defined(__x86_64__)
// The x87 unit, in its default 64-bit-precision, round-to-nearest mode, is the reference for the
// software arithmetic. This is the only place where host double-extended numbers appear.
long double toX87(const Extended& x) {
  unsigned char bytes[sizeof(long double)] = {};
  std::memcpy(bytes, &x.significand, 8);
  const auto field =
      static_cast<std::uint16_t>((x.exponent + 63 + 16383) | (x.negative ? 0x8000 : 0));
  std::memcpy(bytes + 8, &field, 2);
  long double result;
  std::memcpy(&result, bytes, sizeof result);
  return result;
}
Extended fromX87(long double value) {
  unsigned char bytes[sizeof(long double)];
  std::memcpy(bytes, &value, sizeof bytes);
  Extended x;
  std::uint16_t field;
  std::memcpy(&x.significand, bytes, 8);
  std::memcpy(&field, bytes + 8, 2);
  x.negative = (field & 0x8000) != 0;
  x.exponent = (field & 0x7FFF) - 16383 - 63;
  if (x.significand == 0) x.exponent = 0;
  return x;
}

class AgainstX87 : public ::testing::Test {
 protected:
  std::mt19937_64 random{20240521};
  Extended randomExtended(int lowestLeadingBit, int highestLeadingBit) {
    std::uniform_int_distribution<int> leading(lowestLeadingBit, highestLeadingBit);
    // Significands with runs of ones and zeros meet the ties and carries that uniform bits miss.
    std::uint64_t significand = random();
    if (random() % 4 == 0) significand &= ~std::uint64_t{0} << (random() % 64);
    if (random() % 4 == 0) significand |= ~(~std::uint64_t{0} << (random() % 64));
    significand |= std::uint64_t{1} << 63;
    return {significand, leading(random) - 63, (random() & 1) != 0};
  }
};

TEST_F(AgainstX87, MultiplyMatchesForMillionsOfOperands) {
  for (int i = 0; i < 2'000'000; ++i) {
    const Extended a = randomExtended(-4000, 4000);
    const Extended b = randomExtended(-4000, 4000);
    const Extended expected = fromX87(toX87(a) * toX87(b));
    const Extended got = multiply(a, b);
    ASSERT_EQ(got, expected) << std::hex << a.significand << " × " << b.significand;
  }
}

TEST_F(AgainstX87, RoundingToDoubleAndSingleMatches) {
  for (int i = 0; i < 2'000'000; ++i) {
    const Extended x = randomExtended(-1140, 1030);
    const double expected = static_cast<double>(toX87(x));
    const auto got = roundToDouble(x);
    ASSERT_EQ(got.overflow, std::isinf(expected)) << std::hex << x.significand << " " << x.exponent;
    if (!got.overflow) {
      ASSERT_EQ(got.value.bits, std::bit_cast<std::uint64_t>(expected))
          << std::hex << x.significand << std::dec << " " << x.exponent;
    }
    const Extended y = randomExtended(-160, 130);
    const float single = static_cast<float>(toX87(y));
    const auto gotSingle = roundToSingle(y);
    ASSERT_EQ(gotSingle.overflow, std::isinf(single));
    if (!gotSingle.overflow) {
      ASSERT_EQ(gotSingle.value.bits, std::bit_cast<std::uint32_t>(single));
    }
  }
}

// A Single sum formed in double-extended precision and then rounded to a Single.
TEST_F(AgainstX87, SingleSumsMatch) {
  for (int i = 0; i < 1'000'000; ++i) {
    auto bits = static_cast<std::uint32_t>(random());
    const Single a{bits & 0xFF7FFFFF};
    // Second operands near the first in magnitude half the time, for cancellation.
    Single b{static_cast<std::uint32_t>(random()) & 0xFF7FFFFF};
    if (i % 2 == 0)
      b.bits = (a.bits ^ 0x80000000u) + static_cast<std::uint32_t>(random() % 64) - 32;
    if ((b.bits & 0x7F800000) == 0x7F800000) continue;
    const long double sum = static_cast<long double>(std::bit_cast<float>(a.bits)) +
                            static_cast<long double>(std::bit_cast<float>(b.bits));
    const float expected = static_cast<float>(sum);
    const auto got = roundedSum(a, b);
    ASSERT_EQ(got.overflow, std::isinf(expected)) << std::hex << a.bits << " + " << b.bits;
    if (!got.overflow) {
      ASSERT_EQ(got.value.bits, std::bit_cast<std::uint32_t>(expected))
          << std::hex << a.bits << " + " << b.bits;
    }
  }
}
#else
TEST(AgainstX87, MultiplyMatchesForMillionsOfOperands) {
  GTEST_SKIP() << "needs the x87 unit of an x86-64 host as the reference";
}
#endif

}  // namespace
}  // namespace quib::host
