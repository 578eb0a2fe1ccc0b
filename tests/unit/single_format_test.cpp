#include "services/single_format.hpp"

#include <bit>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/arithmetic/extended.hpp"
#include "services/single_arithmetic.hpp"
#include "tests/support/run_harness.hpp"

namespace quib {
namespace {

using test::raisedBy;

constexpr CallSite kSite{0x0456};

// Takes over the bits unchanged, so single(-0.0f) is 0x80000000 and keeps its sign.
Single single(float value) {
  return {std::bit_cast<std::uint32_t>(value)};
}

class SingleFormatTest : public ::testing::Test {
 protected:
  test::RunHarness h;
  quib::Run& run = h.run;

  std::string format(Single value) {
    const StringValue text = formatSingle(run, kSite, value);
    // The text is copied out before the temporary is released, since its room may be reused
    // afterwards.
    std::string result(run.strings.view(text));
    releaseTemporary(run, text);
    return result;
  }
};

TEST_F(SingleFormatTest, FixedAndExponentForms) {
  // A value that is not negative has a blank in the sign's place, and the zero before the point is
  // dropped. Fixed form holds below 1E+07 and while at most seven places follow the point:
  // .1234567 stays fixed, but .01234567 would need eight and becomes 1.234567E-02. Likewise
  // .0000001 is fixed and the next power down is 1E-08.
  const struct {
    std::uint32_t bits;
    const char* text;
  } cases[] = {
      {0x00000000, " 0"},
      {0x80000000, " 0"},
      {single(1).bits, " 1"},
      {single(-1).bits, "-1"},
      {single(10).bits, " 10"},
      {single(35).bits, " 35"},
      {single(-25).bits, "-25"},
      {single(1244).bits, " 1244"},
      {single(0.5).bits, " .5"},
      {single(0.25).bits, " .25"},
      {single(-0.25).bits, "-.25"},
      {single(1.5).bits, " 1.5"},
      {single(12.5).bits, " 12.5"},
      {0x3DCCCCCD, " .1"},
      {0x3F8CCCCD, " 1.1"},
      {0x3EAAAAAB, " .3333333"},
      {0x3F2AAAAB, " .6666667"},
      {0x3F7FFFFF, " .9999999"},
      {0x42C7E666, " 99.95"},
      {0x42F6E979, " 123.456"},
      {0x47F1205A, " 123456.7"},
      {0x497423FF, " 999999.9"},
      {single(100000).bits, " 100000"},
      {single(1000000).bits, " 1000000"},
      {single(1234567).bits, " 1234567"},
      {single(9999999).bits, " 9999999"},
      {single(10000000).bits, " 1E+07"},
      {single(12345678).bits, " 1.234568E+07"},
      {single(16777216).bits, " 1.677722E+07"},
      {single(100000000).bits, " 1E+08"},
      {single(-100000000).bits, "-1E+08"},
      {0x51BA43B7, " 1E+11"},
      {0x3C23D70A, " .01"},
      {0x3A83126F, " .001"},
      {0x3727C5AC, " .00001"},
      {0x390164EF, " .0001234"},
      {0x3DFCD6DE, " .1234567"},
      {0x3C4A457E, " 1.234567E-02"},
      {0x3AA1D132, " 1.234567E-03"},
      {0x33D6BF95, " .0000001"},
      {0x322BCC77, " 1E-08"},
      {0x2EDBE6FF, " 1E-10"},
      {0x7E967699, " 1E+38"},
      {0x7F7FFFFF, " 3.402823E+38"},
      {0xFF7FFFFF, "-3.402823E+38"},
      {0x00800000, " 1.175494E-38"},
      {0x00000001, " 1.401298E-45"},
      {0x80000001, "-1.401298E-45"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format(Single{c.bits}), c.text) << std::hex << c.bits;
  }
}

// Exact halves between two 7-digit decimals round up, whatever the parity.
TEST_F(SingleFormatTest, HalvesRoundUp) {
  // Rounding to even would give 1234566 here, so this line tells the two rules apart; the next one
  // would pass under both.
  EXPECT_EQ(format(single(1234566.5f)), " 1234567");
  EXPECT_EQ(format(single(1234567.5f)), " 1234568");
  // The half is rounded on the magnitude, so a negative value moves away from zero.
  EXPECT_EQ(format(single(-1234567.5f)), "-1234568");
  EXPECT_EQ(format(single(0.5f)), " .5");
  // From 2^23 = 8388608 on a float has no halves, so the literal is already 10000000 when it is
  // formatted.
  EXPECT_EQ(format(single(9999999.5f)), " 1E+07");
}

TEST_F(SingleFormatTest, TextIsANewTemporary) {
  const StringValue text = formatSingle(run, kSite, single(35));
  EXPECT_TRUE(run.strings.isTemporary(text));
  EXPECT_EQ(run.strings.liveTemporaries(), 1u);
  // One temporary is live already, so 19 more fill the twenty slots and the next text has none.
  for (int i = 0; i < 19; ++i)
    makeTemporary(run, "t");
  EXPECT_EQ(raisedBy([&] { formatSingle(run, kSite, single(1)); }), error::stringFormulaTooComplex);
}

TEST_F(SingleFormatTest, SumsAsTheRewriteFormsThem) {
  const struct {
    float a, b;
    const char* text;
  } cases[] = {
      {25, 10, " 35"},
      {0.1f, 0.2f, " .3"},
      {0.1f, 10, " 10.1"},
      {1234, -0.5f, " 1233.5"},
      {16777216, 1, " 1.677722E+07"},
      {5, -5, " 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format(addSingles(run, kSite, single(c.a), single(c.b))), c.text)
        << c.a << "+" << c.b;
  }
  // Opposite values give positive zero, while two negative zeros keep their sign.
  EXPECT_EQ(addSingles(run, kSite, single(5), single(-5)).bits, 0u);
  EXPECT_EQ(addSingles(run, kSite, single(-0.0f), single(-0.0f)).bits, 0x80000000u);
  // 16777217 lies halfway between two floats, and the tie goes to the even one, 16777216.
  EXPECT_EQ(addSingles(run, kSite, single(16777216), single(1)).bits, single(16777216).bits);
  // Subnormal sums need no error.
  EXPECT_EQ(addSingles(run, kSite, Single{0x00800000}, Single{0x80000001}).bits, 0x007FFFFFu);
  // The largest finite value is 2^128 - 2^104. Adding 2^103 of the same sign lands on the halfway
  // point and overflows; an addend one bit smaller rounds back to the largest value.
  const Single largest{0x7F7FFFFF};
  EXPECT_EQ(raisedBy([&] { addSingles(run, kSite, largest, largest); }), error::overflow);
  EXPECT_EQ(raisedBy([&] { addSingles(run, kSite, Single{0xFF7FFFFF}, Single{0xF3000000}); }),
            error::overflow);  // the halfway point 2^128 - 2^103 overflows
  EXPECT_EQ(addSingles(run, kSite, largest, Single{0x72FFFFFF}).bits, largest.bits);
}

// Whole numbers, as counters hold them, take a shortcut; it must agree with the exact rounded sum
// everywhere, up to and past 2^24 where sums stop being exact.
TEST_F(SingleFormatTest, WholeNumberSumsAgreeWithTheExactRounding) {
  // A fixed seed gives the generator the same sequence in each run, so a failure can be repeated.
  std::mt19937 random(2024);
  const std::int32_t edges[] = {0,        1,         -1,       2,       32767,
                                32768,    -32768,    8388607,  8388608, 16777215,
                                16777216, -16777216, 16777217, 33554432};
  std::vector<float> values;
  for (std::int32_t e : edges)
    values.push_back(static_cast<float>(e));
  // The range goes past 2^24 = 16777216 on both sides, so that sums which need rounding come up
  // too.
  std::uniform_int_distribution<std::int32_t> whole(-20000000, 20000000);
  for (int i = 0; i < 2000; ++i)
    values.push_back(static_cast<float>(whole(random)));
  // A fraction and a negative zero are no plain whole numbers, so they test that the shortcut does
  // not mishandle them.
  values.push_back(0.5f);
  values.push_back(-0.0f);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The stride grows with i from 1 to 37 and starts over, which thins out the pairs; the first
    // value, 0, still meets all the others.
    for (std::size_t j = i; j < values.size(); j += 1 + i % 37) {
      const Single a = single(values[i]);
      const Single b = single(values[j]);
      EXPECT_EQ(addSingles(run, kSite, a, b).bits, host::roundedSum(a, b).value.bits)
          << values[i] << " + " << values[j];
    }
  }
}

TEST_F(SingleFormatTest, RoundToIntegerTiesToEvenAndTrapsOutsideSixteenBits) {
  // Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. Range is judged after rounding, so
  // -32768.5 becomes -32768 and fits.
  const struct {
    float value;
    std::int16_t result;
  } cases[] = {
      {1, 1},      {8, 8},     {0.5f, 0},  {1.5f, 2},         {2.5f, 2},           {3.5f, 4},
      {-2.5f, -2}, {-0.4f, 0}, {0.75f, 1}, {32767.4f, 32767}, {-32768.5f, -32768}, {-32768, -32768},
      {1e-30f, 0}, {0.2f, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roundToInteger(run, kSite, single(c.value)), c.result) << c.value;
  }
  // 32767.5 is a tie whose even neighbour is 32768, one too many for 16 bits.
  for (const float value : {32767.5f, -32769.0f, 32768.0f, 1e10f, -3.4e38f}) {
    EXPECT_EQ(raisedBy([&] { roundToInteger(run, kSite, single(value)); }), error::overflow)
        << value;
  }
}

TEST(SingleCompareTest, ExactWithZerosEqual) {
  // The two zeros are equal although their bits differ, and even the smallest subnormal, which
  // 1e-45f becomes, ranks above negative zero.
  const struct {
    float a, b;
    std::weak_ordering order;
  } cases[] = {
      {0.0f, -0.0f, std::weak_ordering::equivalent},
      {1, 2, std::weak_ordering::less},
      {-1, -2, std::weak_ordering::greater},
      {-1, 1, std::weak_ordering::less},
      {8, 8, std::weak_ordering::equivalent},
      {-0.0f, 1e-45f, std::weak_ordering::less},
      {3.4e38f, -3.4e38f, std::weak_ordering::greater},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compareSingles(single(c.a), single(c.b)), c.order) << c.a << " " << c.b;
}

TEST(SingleFromIntegerTest, SmallIntegersAreExact) {
  // Sixteen bits fit into the 24-bit significand, so no value is rounded; comparing bits also
  // demands a positive zero for 0.
  for (const std::int16_t n : {1, -1, 8, 255, 32767, -32768, 0}) {
    EXPECT_EQ(singleFromInteger(n).bits, single(static_cast<float>(n)).bits) << n;
  }
}

}  // namespace
}  // namespace quib
