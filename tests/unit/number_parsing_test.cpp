/*
 * Checks how numbers are read from text at three levels: parseNumber on a temporary in a run's
 * string space, toSingle on its result, and readNumber straight on bytes. The tables pair a text
 * with the exact bits of its Double or with the error raised, so the sign of zero and the last
 * place both count. The later tests cover the 255-character limit, the slots and room a reading
 * leaves behind, and random input. A fixture test keeps one run for all its steps, so those that
 * provoke errors release the temporaries before going on.
 */
#include "services/number_parsing.hpp"

#include <bit>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_harness.hpp"

namespace quib {
namespace {

using namespace std::string_literals;
using test::raisedBy;

// parseNumber, toSingle and assignString take a call site, but no check here depends on its value.
constexpr CallSite kSite{0x0123};

// Bits are compared because == on doubles takes -0 and +0 as equal, while "-1E-400" must keep its
// minus sign as 8000000000000000h.
std::uint64_t bitsOf(double value) {
  return std::bit_cast<std::uint64_t>(value);
}

class NumberParsingTest : public ::testing::Test {
 protected:
  test::RunHarness h;
  // Refers into h, so h has to stay declared before it: members are initialised in order of
  // declaration.
  quib::Run& run = h.run;

  // The text goes in as a temporary that parseNumber itself releases, so a successful call leaves
  // nothing to clean up.
  Double parse(const std::string& text) {
    return parseNumber(run, kSite, makeTemporary(run, text));
  }
  // Gives 0 when nothing is raised, which LongTextsThroughTheStringSpace counts as a valid
  // outcome.
  ErrorNumber errorOf(const std::string& text) {
    return raisedBy([&] { parse(text); });
  }
};

struct ParseCase {
  std::string text;
  std::uint64_t doubleBits;
};

// Blanks are skipped even between digits, and reading stops at the first character that cannot
// continue the number: "1 2 3" is 123, but "1,000" is 1. An exponent letter without digits behind
// it leaves the value as it was.
TEST_F(NumberParsingTest, DecimalTexts) {
  // 9007199254740993 is 2^53 + 1, a tie that goes to the even ...992. 1E-320 is about 2024 units
  // of 2^-1074, hence 7E8h. In the last row the literal is split so that the 5 does not join the
  // octal escape, and the s suffix keeps the characters behind the NUL.
  const ParseCase cases[] = {
      {"+10", bitsOf(10)},
      {" -5", bitsOf(-5)},
      {"100", bitsOf(100)},
      {"\t\n 7", bitsOf(7)},
      {"1,000", bitsOf(1)},
      {"1 2 3", bitsOf(123)},
      {"- 1 . 5 E 2", bitsOf(-150)},
      {"\r-5", bitsOf(-5)},
      {"  -3.25E2xyz", bitsOf(-325)},
      {"12.5", bitsOf(12.5)},
      {"1e-2", bitsOf(0.01)},
      {"1D3", bitsOf(1000)},
      {"1d+3", bitsOf(1000)},
      {"1E", bitsOf(1)},
      {"1E+", bitsOf(1)},
      {"1E-", bitsOf(1)},
      {"1+2", bitsOf(1)},
      {"1.2.3", bitsOf(1.2)},
      {"0.1", bitsOf(0.1)},
      {"00012", bitsOf(12)},
      {"0.00025", bitsOf(0.00025)},
      {"1234.5678", bitsOf(1234.5678)},
      {".822158", 0x3FEA4F1E4B44A1F0},
      {"99999999999999999999", bitsOf(1e20)},
      // Integers up to 2^53 and the first ones past it, where a Double no longer holds each.
      {"9007199254740991", bitsOf(9007199254740991.0)},
      {"-9007199254740991000E-3", bitsOf(-9007199254740991.0)},
      {"9007199254740993", bitsOf(9007199254740992.0)},
      {"9007199254740995", bitsOf(9007199254740996.0)},
      // Digits past the 19th are dropped, not rounded.
      {"12345678901234567899", bitsOf(12345678901234567890.0)},
      {"1.7976931348623158E308", 0x7FEFFFFFFFFFFFFF},
      {"1E-320", 0x00000000000007E8},
      {"1E-400", 0},
      {"-1E-400", 0x8000000000000000},
      {".0001E-32767", 0},
      {"3.4028235E38", bitsOf(3.4028235e38)},
      {"3.4028236E38", bitsOf(3.4028236e38)},
      {"1E-45", bitsOf(1e-45)},
      {"1E-46", bitsOf(1e-46)},
      {"1\0"
       "5"s,
       bitsOf(1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text).bits, c.doubleBits) << '"' << c.text << '"';
  }
}

// A minus sign counts only once a nonzero digit has been read: "-0" gives +0, whereas "-1E-400",
// which merely rounds to zero, stays negative. A carriage return ahead of "&H1F" stops the radix
// form from being recognised, although "\r-5" reads as -5.
TEST_F(NumberParsingTest, TextsWithoutASignificantDigitGivePositiveZero) {
  for (const std::string& text :
       {""s, "abc"s, "$12"s, "-"s, "."s, "E5"s, "-0"s, "-0.000E7"s, "\r&H1F"s, "+-1"s, "..5"s}) {
    EXPECT_EQ(parse(text).bits, 0u) << '"' << text << '"';
  }
}

// Without a suffix, a value that fits 16 bits is taken as a signed 16-bit number and a larger one
// as a signed 32-bit number: &HFFFF is -1, &H10000 is 65536, &HFFFFFFFF is -1 again. The & suffix
// lifts the 16-bit reading, so &HFFFF& is 65535. Unlike in decimal texts, a blank ends the digits:
// "&H 1F" is 0.
TEST_F(NumberParsingTest, RadixTexts) {
  const struct {
    std::string text;
    double value;
  } cases[] = {
      {"&H1F", 31},
      {"&h1f", 31},
      {"&HFFFF", -1},
      {"&HFFFF&", 65535},
      {"&H8000", -32768},
      {"&H7FFF", 32767},
      {"&o17", 15},
      {"&17", 15},
      {"&O18", 1},
      {"&H", 0},
      {"&H-", 0},
      {"&H 1F", 0},
      {" &H1F", 31},
      {"&H10000", 65536},
      {"&HFFFFFFFF", -1},
      {"&H-1", -1},
      {"&H+1F", 31},
      {"&H-8000", -32768},
      {"&H-80000000", -2147483648.0},
      {"&H80000000", -2147483648.0},
      {"&H7FFFFFFF", 2147483647},
      {"&HFFFFFFFF#", -1},
      {"&8", 0},
      {"&", 0},
      {"&HG", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text).bits, bitsOf(c.value)) << '"' << c.text << '"';
  }
}

// The suffix judges how the number is written as well as its value: "12.0%" and "1E2%" fail
// although both are whole, and "1.23450@" fails for its fifth decimal although that is a zero. A
// mismatch also takes precedence over overflow: "1E400%" is a type mismatch, while "1E309#"
// overflows.
TEST_F(NumberParsingTest, TypeSuffixes) {
  const struct {
    std::string text;
    double value;
    // With 0 here the text must parse and value is compared; otherwise value is ignored.
    ErrorNumber error;
  } cases[] = {
      {"12%", 12, 0},
      {"12 %", 12, 0},
      {"12#", 12, 0},
      {"12!", 12, 0},
      {"1.5#", 1.5, 0},
      {"1E2!", 100, 0},
      {"%", 0, 0},
      {"&", 0, 0},
      {"@", 0, 0},
      {"-32768%", -32768, 0},
      {"32767%", 32767, 0},
      {"40000&", 40000, 0},
      {"-2147483648&", -2147483648.0, 0},
      {"1.2345@", 1.2345, 0},
      {"12@", 12, 0},
      {"922337203685477.5807@", 922337203685477.5807, 0},
      {"-922337203685477.5808@", -922337203685477.5808, 0},
      {"&HFFFF%", -1, 0},
      {"&H8000&", 32768, 0},
      {"&H7FFFFFFF&", 2147483647, 0},
      {"&H1F@", 31, 0},
      {"&H%", 0, 0},
      {"-&", 0, 0},
      {"-@", 0, 0},
      {"&H-@", 0, 0},
      {"\r@", 0, 0},
      {"12.0%", 0, error::typeMismatch},
      {"40000%", 0, error::typeMismatch},
      {"-32769%", 0, error::typeMismatch},
      {"1E2%", 0, error::typeMismatch},
      {"1.5&", 0, error::typeMismatch},
      {"3000000000&", 0, error::typeMismatch},
      {"2147483648&", 0, error::typeMismatch},
      {"1.23456@", 0, error::typeMismatch},
      {"1.23450@", 0, error::typeMismatch},
      {"1E2@", 0, error::typeMismatch},
      {"922337203685477.5808@", 0, error::typeMismatch},
      {"\r%", 0, error::typeMismatch},
      {"-%", 0, error::typeMismatch},
      {"1E400%", 0, error::typeMismatch},
      {"&H10000%", 0, error::typeMismatch},
      {"&HFFFFFFFF&", 0, error::typeMismatch},
      {"&H-%", 0, error::typeMismatch},
      {"&H100000000%", 0, error::typeMismatch},
  };
  for (const auto& c : cases) {
    if (c.error != 0) {
      EXPECT_EQ(errorOf(c.text), c.error) << '"' << c.text << '"';
    } else {
      EXPECT_EQ(parse(c.text).bits, bitsOf(c.value)) << '"' << c.text << '"';
    }
  }
}

// The decimal bound lies between ...158E308, which still rounds down to the largest Double, and
// ...159E308. For radix texts the limit is 32 bits, and a minus sign allows a magnitude of
// 80000000h at most, so &H-80000001 overflows while &H-80000000 is valid.
TEST_F(NumberParsingTest, ValuesBeyondTheDoubleRangeOverflow) {
  for (const std::string& text :
       {"1.7976931348623159E308"s, "1E309"s, "-1E309"s, "1E32767"s, "100000000000000000000E32767"s,
        "1E309#"s, "&H100000000"s, "&H-80000001"s, "&H-FFFFFFFF"s}) {
    EXPECT_EQ(errorOf(text), error::overflow) << '"' << text << '"';
  }
}

TEST_F(NumberParsingTest, OnlyTheFirst255CharactersAfterLeadingBlanksTakePart) {
  EXPECT_EQ(parse(std::string(254, '0') + "5").bits, bitsOf(5));
  EXPECT_EQ(parse(std::string(255, '0') + "5").bits, 0u);
  EXPECT_EQ(parse(std::string(300, ' ') + std::string(254, '0') + "5").bits, bitsOf(5));
  // The prefix is not counted: 254 zeros and the F make 255 digits behind "&H". One more zero
  // pushes the F out, and the value becomes 0.
  EXPECT_EQ(parse("&H" + std::string(254, '0') + "F").bits, bitsOf(15));
  EXPECT_EQ(parse("&H" + std::string(255, '0') + "F").bits, 0u);
  // The suffix that stands past the limit is not examined.
  EXPECT_EQ(parse("1.5" + std::string(252, ' ') + "%").bits, bitsOf(1.5));
  // Three characters, 251 blanks and the suffix make exactly 255, so the suffix is seen and
  // rejects the fraction.
  EXPECT_EQ(errorOf("1.5" + std::string(251, ' ') + "%"), error::typeMismatch);
}

// The smallest Single is about 1.4E-45. 1E-45 is more than half of it and rounds up to it; 1E-46
// is less and becomes a zero that keeps its sign. 16777219 lies between 16777218 and 16777220 and
// goes to the latter, whose last bit is even.
TEST_F(NumberParsingTest, ToSingleRoundsAndTrapsOverflow) {
  const struct {
    std::string text;
    std::uint32_t singleBits;
  } cases[] = {
      {"0.1", 0x3DCCCCCD},
      {"1234.5678", 0x449A522B},
      {".822158", 0x3F5278F2},
      {"3.4028235E38", 0x7F7FFFFF},
      {"1E-45", 0x00000001},
      {"1E-46", 0},
      {"-1E-46", 0x80000000},
      {"1E-320", 0},
      {"-10", 0xC1200000},
      // 2^24 + 1 lies halfway between two Singles: ties go to the even one.
      {"16777217", 0x4B800000},
      {"16777219", 0x4B800002},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toSingle(run, kSite, parse(c.text)).bits, c.singleBits) << '"' << c.text << '"';
  }
  for (const std::string& text : {"1.7976931348623158E308"s, "3.4028236E38"s, "1E39"s, "-1E39"s}) {
    // Parsed outside raisedBy, so the expected overflow can come only from toSingle: these texts
    // all fit a Double.
    const Double d = parse(text);
    EXPECT_EQ(raisedBy([&] { toSingle(run, kSite, d); }), error::overflow) << text;
  }
}

TEST_F(NumberParsingTest, ReleasesItsArgumentAndItsCopy) {
  parse("  123");
  EXPECT_EQ(run.strings.liveTemporaries(), 0u);
  EXPECT_EQ(run.strings.usedRoom(), 0u);
  // A variable's text stays.
  StringVariable v = run.strings.newVariable();
  assignString(run, kSite, makeTemporary(run, "42"), v);
  // The argument is now the variable's own value and not a temporary, so only the working copy may
  // be released.
  EXPECT_EQ(parseNumber(run, kSite, run.strings.value(v)).bits, bitsOf(42));
  EXPECT_EQ(run.strings.view(run.strings.value(v)), "42");
  EXPECT_EQ(run.strings.liveTemporaries(), 0u);
}

TEST_F(NumberParsingTest, TheCopyNeedsASlotAndRoomBesideItsArgument) {
  // 19 other temporaries and the argument leave no slot for the copy.
  for (int i = 0; i < 19; ++i)
    makeTemporary(run, "t");
  EXPECT_EQ(errorOf("1"), error::stringFormulaTooComplex);
  // The 19 temporaries are still live after the error and would make the next case fail for want
  // of a slot instead of room.
  releaseAllTemporaries(run);
  // An argument of 30 000 characters and its copy do not fit together.
  EXPECT_EQ(errorOf(std::string(30000, '1')), error::outOfStringSpace);
  releaseAllTemporaries(run);
  EXPECT_EQ(parse(std::string(20000, ' ') + "9").bits, bitsOf(9));
}

// How much of a text the number took: the rest is what the reading passed over.
TEST(NumberReadingTest, LengthIsWhereTheNumberEnds) {
  const struct {
    std::string text;
    std::size_t length;
  } cases[] = {
      {"25", 2},        {"  25  ", 6},
      {"12 apples", 3}, {"abc", 0},
      {"", 0},          {"-x", 1},
      {"12%", 2},       {"&HFFz", 4},
      {"1.5E3.2", 5},   {"1 2 3", 5},
      {"\t7\r8", 4},    {"1,000", 1},
      {"&O778", 4},     {std::string(300, '1'), 255},
  };
  for (const auto& c : cases) {
    // readNumber needs no run: it returns its error in the result instead of raising it.
    const NumberReading r =
        readNumber(std::span(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size()));
    EXPECT_EQ(r.length, c.length) << c.text;
  }
}

// Any bytes at all give a number or one of the errors the reading can raise, and never reach
// past the text (the sanitizer build watches reads of exactly-sized buffers).
TEST(NumberReadingTest, ArbitraryBytesGiveANumberOrAnError) {
  // A fixed seed makes a failing input come back on the next run.
  std::mt19937 random(12345);
  // Mostly characters that mean something to the reading, so that random texts get past the first
  // character; one byte in four can be anything.
  const std::string alphabet = "0123456789+-.eEdD&hHoO%#!@ \t\r\n,aF\xff";
  for (int i = 0; i < 20000; ++i) {
    // Every thousandth text has 32766 bytes, far beyond the 255-character limit; the others have 0
    // to 39.
    const std::size_t length = i % 1000 == 0 ? 32766 : random() % 40;
    std::vector<std::uint8_t> bytes(length);
    for (auto& b : bytes) {
      b = random() % 4 == 0 ? static_cast<std::uint8_t>(random())
                            : static_cast<std::uint8_t>(alphabet[random() % alphabet.size()]);
    }
    const NumberReading r = readNumber(bytes);
    EXPECT_TRUE(r.error == 0 || r.error == error::typeMismatch || r.error == error::overflow)
        << r.error;
    // An exponent field of all ones would be an infinity or a NaN; even a reading that reports an
    // error must not return one.
    EXPECT_NE(r.value.bits & 0x7FF0000000000000, 0x7FF0000000000000u);
  }
}

TEST_F(NumberParsingTest, LongTextsThroughTheStringSpace) {
  std::mt19937 random(99);
  for (const std::size_t length : {1000u, 29000u, 32766u}) {
    std::string text(length, ' ');
    for (auto& c : text)
      c = "0123456789 .E-"[random() % 14];
    const ErrorNumber e = errorOf(text);
    EXPECT_TRUE(e == 0 || e == error::typeMismatch || e == error::overflow ||
                e == error::outOfStringSpace)
        << e;
    // Whatever this length left behind would take room from the next, longer text.
    releaseAllTemporaries(run);
  }
}

}  // namespace
}  // namespace quib
