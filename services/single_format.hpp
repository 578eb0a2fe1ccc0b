// The text form in which a Single goes back into the file.
#pragma once

#include <cstdint>

#include "services/call_site.hpp"
#include "services/numbers.hpp"
#include "services/strings.hpp"

namespace quib {

struct Run;

// The text of a finite Single as a new string temporary: a sign character ("-" or a blank), then
// the exact value rounded to 7 significant digits, a half rounded up, in fixed form (" 12.5",
// " .001") or exponent form (" 1.234568E+07"). Errors: those of makeTemporary.
StringValue formatSingle(Run& run, CallSite site, Single value);

// The digit string and exponent of a non-zero finite Single's magnitude rounded to 7 significant
// digits, half up: the magnitude is `digits` × 10^`exponent`, and `digits` has no trailing zero.
struct SevenDigits {
  std::uint32_t digits = 0;
  int exponent = 0;
  friend bool operator==(const SevenDigits&, const SevenDigits&) = default;
};
SevenDigits sevenDigits(Single value);

// The text formatSingle makes, without the string space; `out` takes at most 13 characters.
// Gives the count written.
std::size_t formatSingleText(Single value, char* out);

}  // namespace quib
