#include "services/number_parsing.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "host/extended.hpp"
#include "services/powers_of_ten.hpp"
#include "services/run.hpp"

namespace quib {

namespace {

__extension__ typedef unsigned __int128 UInt128;

constexpr std::size_t kExaminedCharacters = 255;
constexpr int kMantissaDigits = 19;
constexpr int kMaxExplicitExponent = 32767;
constexpr int kMinDecimalExponent = -346;
constexpr int kMaxDecimalExponent = 314;
constexpr int kEndOfText = -1;

constexpr std::array<std::uint64_t, 20> kTensUpTo19 = [] {
  std::array<std::uint64_t, 20> tens{};
  std::uint64_t ten = 1;
  for (auto& t : tens) {
    t = ten;
    ten *= 10;
  }
  return tens;
}();

// Reads the bytes of a text up to an end that may lie before the text's own.
class Scanner {
 public:
  explicit Scanner(std::span<const std::uint8_t> text) : text_(text), end_(text.size()) {}

  int peek() const { return position_ < end_ ? text_[position_] : kEndOfText; }
  void advance() { ++position_; }
  std::size_t position() const { return position_; }
  // Only the next `count` characters take part from here on.
  void limitTo(std::size_t count) { end_ = std::min(end_, position_ + count); }

  template <typename Predicate>
  void skip(Predicate passedOver) {
    while (passedOver(peek()))
      ++position_;
  }
  bool take(int character) {
    if (peek() != character) return false;
    ++position_;
    return true;
  }
  bool takeEither(int a, int b) { return take(a) || take(b); }

 private:
  std::span<const std::uint8_t> text_;
  std::size_t end_;
  std::size_t position_ = 0;
};

bool isLeadingBlank(int c) {
  return c == ' ' || c == '\t' || c == '\n';
}
bool isInnerBlank(int c) {
  return isLeadingBlank(c) || c == '\r';
}
int upper(int c) {
  return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
}
bool isDecimalDigit(int c) {
  return c >= '0' && c <= '9';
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
DecimalDigits scanDecimal(Scanner& in) {
  DecimalDigits d;
  in.skip(isInnerBlank);
  if (in.take('-')) {
    d.negative = true;
  } else {
    in.take('+');
  }
  // Locals rather than the fields of `d`, so that the loop keeps them in registers.
  std::uint64_t mantissa = 0;
  int significant = 0;
  int beforePoint = 0;
  int zerosAfterPoint = 0;
  int afterPoint = 0;
  bool hasDigit = false;
  bool hasPoint = false;
  for (;;) {
    const int c = in.peek();
    if (isDecimalDigit(c)) {
      in.advance();
      hasDigit = true;
      afterPoint += hasPoint;
      const int digit = c - '0';
      if (digit == 0 && significant == 0) {
        zerosAfterPoint += hasPoint;
        continue;
      }
      if (significant < kMantissaDigits) mantissa = mantissa * 10 + static_cast<unsigned>(digit);
      ++significant;
      beforePoint += !hasPoint;
    } else if (c == '.' && !hasPoint) {
      in.advance();
      hasPoint = true;
    } else if (isInnerBlank(c)) {
      in.advance();
    } else {
      break;
    }
  }
  d.mantissa = mantissa;
  d.significant = significant;
  d.beforePoint = beforePoint;
  d.zerosAfterPoint = zerosAfterPoint;
  d.afterPoint = afterPoint;
  d.hasDigit = hasDigit;
  d.hasPoint = hasPoint;
  const int letter = upper(in.peek());
  if (letter == 'E' || letter == 'D') {
    in.advance();
    d.hasExponentLetter = true;
    in.skip(isInnerBlank);
    bool negativeExponent = false;
    if (in.take('-')) {
      negativeExponent = true;
    } else {
      in.take('+');
    }
    int exponent = 0;
    for (;;) {
      in.skip(isInnerBlank);
      const int c = in.peek();
      if (!isDecimalDigit(c)) break;
      in.advance();
      exponent = std::min(exponent * 10 + (c - '0'), kMaxExplicitExponent);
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

NumberReading readDecimal(Scanner& in, std::size_t start) {
  const DecimalDigits d = scanDecimal(in);
  const std::uint64_t mantissa =
      d.mantissa * kTensUpTo19[static_cast<std::size_t>(kMantissaDigits -
                                                        std::min(d.significant, kMantissaDigits))];
  const int exponent =
      std::clamp(d.explicitExponent + d.beforePoint - d.zerosAfterPoint - kMantissaDigits,
                 kMinDecimalExponent, kMaxDecimalExponent);

  const int suffix = in.peek();
  if (isTypeSuffix(suffix) && in.position() != start &&
      !suffixAllowed(suffix, decimalFacts(d, mantissa, exponent))) {
    return {{}, error::typeMismatch};
  }

  if (d.significant == 0) return {};
  host::Extended x = scale(mantissa, exponent);
  x.negative = d.negative;
  const auto rounded = host::roundToDouble(x);
  if (rounded.overflow) return {{}, error::overflow};
  return {rounded.value};
}

// A radix number: sign and digits, nothing passed over. Values that no 32-bit number holds (2^32
// or more, or below -2^31 after a minus) are an overflow.
NumberReading readRadix(Scanner& in, unsigned radix) {
  const std::size_t start = in.position();
  bool negative = false;
  if (in.take('-')) {
    negative = true;
  } else {
    in.take('+');
  }
  constexpr std::uint64_t kBeyond32Bits = std::uint64_t{1} << 32;
  std::uint64_t v = 0;
  bool hasDigit = false;
  for (;;) {
    const int c = upper(in.peek());
    unsigned digit = 0;
    if (isDecimalDigit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      break;
    }
    if (digit >= radix) break;
    in.advance();
    hasDigit = true;
    v = std::min(v * radix + digit, kBeyond32Bits);
  }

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
  if (isTypeSuffix(suffix) && in.position() != start) {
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

NumberReading readNumber(std::span<const std::uint8_t> text) {
  Scanner in(text);
  in.skip(isLeadingBlank);
  if (!in.take('&')) {
    const std::size_t start = in.position();
    in.limitTo(kExaminedCharacters);
    return readDecimal(in, start);
  }
  unsigned radix = 8;
  const int letter = upper(in.peek());
  if (letter == 'H') {
    radix = 16;
    in.advance();
  } else if (letter == 'O') {
    in.advance();
  }
  in.limitTo(kExaminedCharacters);
  return readRadix(in, radix);
}

Double parseNumber(Run& run, CallSite site, StringValue text) {
  enterService(run, site);
  // The copy is made from a copy of our own: making room for it may move the text.
  const std::uint16_t length = text.length();
  std::array<std::uint8_t, 256> shortText;
  std::vector<std::uint8_t> longText;
  std::uint8_t* bytes = shortText.data();
  if (length >= shortText.size()) {
    longText.resize(length + 1u);
    bytes = longText.data();
  }
  std::copy_n(run.strings.text(text).data(), length, bytes);
  bytes[length] = 0;
  const StringValue copy = makeTemporary(run, bytes, length + 1u);
  releaseTemporary(run, text);

  const NumberReading reading = readNumber(run.strings.text(copy).first(length));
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
