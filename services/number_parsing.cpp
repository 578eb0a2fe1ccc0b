#include "services/number_parsing.hpp"

#include <algorithm>
#include <array>

#include "host/arithmetic/extended.hpp"
#include "host/dos/characters.hpp"
#include "services/powers_of_ten.hpp"
#include "services/run.hpp"

namespace quib {

namespace {

using host::upper;

constexpr std::size_t kExaminedCharacters = 255;
constexpr int kMantissaDigits = 19;
constexpr std::uint64_t kEighteenDigitsEnd = 1'000'000'000'000'000'000;  // 10^18
constexpr int kMaxExplicitExponent = 32767;
constexpr int kMinDecimalExponent = -346;
constexpr int kMaxDecimalExponent = 314;
constexpr std::uint64_t kExactDoubleIntegers = std::uint64_t{1} << 53;

constexpr std::array<std::uint64_t, 20> kTensUpTo19 = [] {
  std::array<std::uint64_t, 20> tens{};
  std::uint64_t ten = 1;
  for (auto& t : tens) {
    t = ten;
    ten *= 10;
  }
  return tens;
}();

// The bytes of a text still to read, up to an end that may lie before the text's own.
struct Cursor {
  const std::uint8_t* next;
  const std::uint8_t* end;

  bool atEnd() const { return next == end; }
  // The next byte, or 0 at the end: no grammar takes a 00h byte, so both end the number alike.
  std::uint8_t peek() const { return next != end ? *next : std::uint8_t{0}; }
  bool take(std::uint8_t character) {
    if (next == end || *next != character) return false;
    ++next;
    return true;
  }
  template <typename Predicate>
  void skip(Predicate passedOver) {
    while (next != end && passedOver(*next))
      ++next;
  }
  // Only the next `count` bytes take part from here on.
  void limitTo(std::size_t count) {
    if (static_cast<std::size_t>(end - next) > count) end = next + count;
  }
};

// One bit per byte below 21h: blank, tab, line feed and carriage return.
constexpr std::uint64_t kInnerBlanks = std::uint64_t{1} << ' ' | std::uint64_t{1} << '\t' |
                                       std::uint64_t{1} << '\n' | std::uint64_t{1} << '\r';

bool isLeadingBlank(std::uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n';
}
bool isInnerBlank(std::uint8_t c) {
  return c <= ' ' && ((kInnerBlanks >> c) & 1);
}
// The digit's value, or 10 or more for any other byte.
unsigned decimalDigit(std::uint8_t c) {
  return static_cast<unsigned>(c) - '0';
}

// What the suffix check needs to know of a number that took at least one character; a number
// that took none passes every test.
struct SuffixFacts {
  bool hasDigit = false;
  bool hasPoint = false;
  bool hasExponentLetter = false;
  bool fitsInteger = false;   // the value lies in -32768..32767
  bool fitsLong = false;      // ... in -2147483648..2147483647
  bool fitsCurrency = false;  // ... with the "@" rule of its kind of number
};

// A type suffix the number does not allow is error 13; "#", "!" and other characters pass.
// An integer suffix "%" also needs a digit:
// a carriage return or a sign alone in front of it is no integer, while "&" and "@" take such a
// number as the 0 it gives.
bool suffixAllowed(int suffix, const SuffixFacts& facts) {
  const bool integral = !facts.hasPoint && !facts.hasExponentLetter;
  switch (suffix) {
    case '%':
      return integral && facts.hasDigit && facts.fitsInteger;
    case '&':
      return integral && facts.fitsLong;
    case '@':
      return facts.fitsCurrency;
    default:
      return true;
  }
}

Double doubleFromInteger(std::int64_t value) {
  host::Extended x = host::extendedFromUnsigned(value < 0 ? 0 - static_cast<std::uint64_t>(value)
                                                          : static_cast<std::uint64_t>(value));
  x.negative = value < 0;
  return host::roundToDouble(x).value;
}

// The digits and exponent of a decimal number as the grammar collected them.
struct DecimalDigits {
  bool negative = false;
  std::uint64_t mantissa = 0;  // the first 19 significant digits, before padding
  int significant = 0;         // all significant digits
  int beforePoint = 0;         // significant digits before the point (k)
  int zerosAfterPoint = 0;     // zeros between the point and the first significant digit (z)
  int afterPoint = 0;          // all digits after the point
  int explicitExponent = 0;    // E, held to -32767..32767
  bool hasDigit = false;
  bool hasPoint = false;
  bool hasExponentLetter = false;
};

// The decimal grammar: sign, digits with at most one point, exponent letter E or D with its
// optional sign and digits. Blanks, tabs, line feeds and carriage returns are passed over
// wherever they stand.
DecimalDigits scanDecimal(Cursor& in) {
  DecimalDigits d;
  in.skip(isInnerBlank);
  if (in.take('-')) {
    d.negative = true;
  } else {
    in.take('+');
  }
  // The digits are counted, and the counts taken at the point; the counts of the grammar follow
  // from them once the mantissa ends. Leading zeros leave the mantissa at 0, and while it is below
  // 10^18 it holds fewer than 19 significant digits.
  std::uint64_t mantissa = 0;
  int digits = 0;
  int leadingZeros = 0;
  int digitsAtPoint = 0;
  int leadingZerosAtPoint = 0;
  bool hasPoint = false;
  const std::uint8_t* next = in.next;
  for (; next != in.end; ++next) {
    const std::uint8_t c = *next;
    const unsigned digit = decimalDigit(c);
    if (digit < 10) {
      ++digits;
      if (mantissa < kEighteenDigitsEnd) {
        mantissa = mantissa * 10 + digit;
        leadingZeros += mantissa == 0;
      }
    } else if (c == '.' && !hasPoint) {
      hasPoint = true;
      digitsAtPoint = digits;
      leadingZerosAtPoint = leadingZeros;
    } else if (!isInnerBlank(c)) {
      break;
    }
  }
  in.next = next;
  d.mantissa = mantissa;
  d.significant = digits - leadingZeros;
  d.hasDigit = digits != 0;
  d.hasPoint = hasPoint;
  if (hasPoint) {
    d.beforePoint = digitsAtPoint - leadingZerosAtPoint;
    d.zerosAfterPoint = leadingZeros - leadingZerosAtPoint;
    d.afterPoint = digits - digitsAtPoint;
  } else {
    d.beforePoint = d.significant;
  }

  const int letter = upper(in.peek());
  if (letter == 'E' || letter == 'D') {
    ++in.next;
    d.hasExponentLetter = true;
    in.skip(isInnerBlank);
    bool negativeExponent = false;
    if (in.take('-')) {
      negativeExponent = true;
    } else {
      in.take('+');
    }
    int exponent = 0;
    for (; !in.atEnd(); ++in.next) {
      const unsigned digit = decimalDigit(*in.next);
      if (digit < 10) {
        exponent = std::min(exponent * 10 + static_cast<int>(digit), kMaxExplicitExponent);
      } else if (!isInnerBlank(*in.next)) {
        break;
      }
    }
    d.explicitExponent = negativeExponent ? -exponent : exponent;
  }
  return d;
}

// Whether the value times 10 000 is a 64-bit integer; the caller has checked that at most four
// digits follow the point, so the product is a whole number.
bool fitsCurrency(const DecimalDigits& d, std::uint64_t mantissa, int exponent) {
  if (d.significant == 0) return true;
  const int scale = exponent + 4;
  if (scale > 0) return false;  // at least 10^19
  const std::uint64_t units = mantissa / kTensUpTo19[static_cast<std::size_t>(-scale)];
  const std::uint64_t limit = (std::uint64_t{1} << 63) - (d.negative ? 0 : 1);
  return units <= limit;
}

// M × 10^e in double-extended steps: a factor from each group for each non-zero octal digit of
// |e|, lowest digit first, each product rounded to 64 bits.
host::Extended scale(std::uint64_t mantissa, int exponent) {
  host::Extended x = host::extendedFromUnsigned(mantissa);
  const bool up = exponent > 0;
  const auto magnitude = static_cast<unsigned>(up ? exponent : -exponent);
  const unsigned g1 = magnitude & 7;
  const unsigned g2 = (magnitude >> 3) & 7;
  const unsigned g3 = magnitude >> 6;
  if (g1 != 0) {
    x = multiply(x, (up ? powers::kGroup1Positive : powers::kGroup1Negative)[g1 - 1].value);
  }
  if (g2 != 0) {
    x = multiply(x, (up ? powers::kGroup2Positive : powers::kGroup2Negative)[g2 - 1].value);
  }
  if (g3 != 0) {
    x = multiply(
        x, up ? powers::kGroup3Positive[g3 - 1].value : powers::kGroup3Negative[g3 - 1].value);
  }
  return x;
}

// The integer n that the stored digits times a power of ten make, when the power is not negative
// and n is below 2^53; 0 otherwise (so "12.0", whole only through its trailing zero, gives 0
// here). n is M × 10^e, and for it the steps of `scale` give n itself: M is exact, at most two
// factors of 10^-1..10^-18 take part, and each constant and each product is within 2^-64 of its
// exact value, so x lies within n × 2^-61 of n, while the nearest halfway point between Doubles
// is at least n × 2^-55 away.
std::uint64_t exactSmallInteger(const DecimalDigits& d) {
  const int stored = std::min(d.significant, kMantissaDigits);
  // The value is the stored digits times 10^zeros; with more than 16 digits it is past 2^53.
  const int zeros = d.explicitExponent + d.beforePoint - d.zerosAfterPoint - stored;
  if (zeros < 0 || stored + zeros > 16) return 0;
  const std::uint64_t n = d.mantissa * kTensUpTo19[static_cast<std::size_t>(zeros)];
  return n < kExactDoubleIntegers ? n : 0;
}

// What the suffix check knows of a decimal number; worked out only when a type suffix follows.
SuffixFacts decimalFacts(const DecimalDigits& d, std::uint64_t mantissa, int exponent) {
  SuffixFacts facts;
  facts.hasDigit = d.hasDigit;
  facts.hasPoint = d.hasPoint;
  facts.hasExponentLetter = d.hasExponentLetter;
  // Without point or exponent letter the number is the integer of its digits.
  if (d.beforePoint <= 10) {
    const std::uint64_t magnitude =
        d.significant == 0
            ? 0
            : mantissa / kTensUpTo19[static_cast<std::size_t>(kMantissaDigits - d.beforePoint)];
    facts.fitsInteger = magnitude <= (d.negative ? 32768u : 32767u);
    facts.fitsLong = magnitude <= (d.negative ? 2147483648u : 2147483647u);
  }
  facts.fitsCurrency =
      !d.hasExponentLetter && d.afterPoint <= 4 && fitsCurrency(d, mantissa, exponent);
  return facts;
}

bool isTypeSuffix(int c) {
  return c == '%' || c == '&' || c == '@';
}

NumberReading readDecimal(Cursor& in) {
  const std::uint8_t* const start = in.next;
  const DecimalDigits d = scanDecimal(in);
  const std::uint64_t mantissa =
      d.mantissa * kTensUpTo19[static_cast<std::size_t>(kMantissaDigits -
                                                        std::min(d.significant, kMantissaDigits))];
  const int exponent =
      std::clamp(d.explicitExponent + d.beforePoint - d.zerosAfterPoint - kMantissaDigits,
                 kMinDecimalExponent, kMaxDecimalExponent);

  const int suffix = in.peek();
  if (isTypeSuffix(suffix) && in.next != start &&
      !suffixAllowed(suffix, decimalFacts(d, mantissa, exponent))) {
    return {{}, error::typeMismatch};
  }

  if (d.significant == 0) return {};
  host::Extended x;
  if (const std::uint64_t n = exactSmallInteger(d); n != 0) {
    x = host::extendedFromUnsigned(n);
  } else {
    x = scale(mantissa, exponent);
  }
  x.negative = d.negative;
  const auto rounded = host::roundToDouble(x);
  if (rounded.overflow) return {{}, error::overflow};
  return {rounded.value};
}

// A radix number: sign and digits, nothing passed over. Values that no 32-bit number holds (2^32
// or more, or below -2^31 after a minus) are an overflow.
NumberReading readRadix(Cursor& in, unsigned radix) {
  const std::uint8_t* const start = in.next;
  bool negative = false;
  if (in.take('-')) {
    negative = true;
  } else {
    in.take('+');
  }
  constexpr std::uint64_t kBeyond32Bits = std::uint64_t{1} << 32;
  std::uint64_t v = 0;
  const std::uint8_t* const firstDigit = in.next;
  for (; !in.atEnd(); ++in.next) {
    const int c = upper(*in.next);
    unsigned digit = decimalDigit(static_cast<std::uint8_t>(c));
    if (digit >= 10) {
      if (c < 'A' || c > 'F') break;
      digit = static_cast<unsigned>(c - 'A' + 10);
    }
    if (digit >= radix) break;
    v = std::min(v * radix + digit, kBeyond32Bits);
  }
  const bool hasDigit = in.next != firstDigit;

  const int suffix = in.peek();
  const bool fits = negative ? v <= (kBeyond32Bits >> 1) : v < kBeyond32Bits;
  std::int64_t result = 0;
  if (fits) {
    if (!negative && v <= 0xFFFF && suffix != '&') {
      result = static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
    } else {
      result = negative ? -static_cast<std::int64_t>(v)
                        : static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    }
  }
  const std::int64_t signedValue =
      negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  if (isTypeSuffix(suffix) && in.next != start) {
    SuffixFacts facts;
    facts.hasDigit = hasDigit;
    facts.fitsInteger = fits && result >= -32768 && result <= 32767;
    facts.fitsLong = signedValue >= -2147483648LL && signedValue <= 2147483647LL;
    facts.fitsCurrency = fits;
    if (!suffixAllowed(suffix, facts)) return {{}, error::typeMismatch};
  }
  if (!fits) return {{}, error::overflow};
  return {doubleFromInteger(result)};
}

}  // namespace

namespace {

NumberReading readFrom(Cursor& in) {
  in.skip(isLeadingBlank);
  if (!in.take('&')) {
    in.limitTo(kExaminedCharacters);
    return readDecimal(in);
  }
  unsigned radix = 8;
  const int letter = upper(in.peek());
  if (letter == 'H') {
    radix = 16;
    ++in.next;
  } else if (letter == 'O') {
    ++in.next;
  }
  in.limitTo(kExaminedCharacters);
  return readRadix(in, radix);
}

}  // namespace

NumberReading readNumber(std::span<const std::uint8_t> text) {
  Cursor in{text.data(), text.data() + text.size()};
  NumberReading reading = readFrom(in);
  reading.length = static_cast<std::size_t>(in.next - text.data());
  return reading;
}

Double parseNumber(Run& run, CallSite site, StringValue text) {
  enterService(run, site);
  const std::uint16_t length = text.length();
  const StringValue copy = makeTemporaryCopy(run, text, 1);
  releaseTemporary(run, text);
  const auto bytes = run.strings.text(copy).first(length);
  const NumberReading reading = readNumber(bytes);
  if (reading.error != 0) run.state.failureNote.assign(bytes.begin(), bytes.end());
  releaseTemporary(run, copy);
  if (reading.error != 0) raiseError(run, reading.error);
  return reading.value;
}

Single toSingle(Run& run, CallSite site, Double value) {
  enterService(run, site);
  const auto rounded = host::roundToSingle(host::extendedFromDouble(value));
  if (rounded.overflow) raiseError(run, error::overflow);
  return rounded.value;
}

}  // namespace quib
