// Numeric text: reading the number at the start of a text as a Double, and storing a Double into
// a Single, which is how every numeric result of the tool is kept.
#pragma once

#include <cstdint>
#include <span>

#include "services/call_site.hpp"
#include "services/errors.hpp"
#include "services/numbers.hpp"
#include "services/strings.hpp"

namespace quib {

struct Run;

// Reads the number at the start of `text` (decimal, or &H hexadecimal / &O octal) and gives its
// value; a text that holds no number gives +0. Works on a temporary copy of the text one byte
// longer than it, releasing `text` once copied and the copy before returning. Errors: 13 for a
// type suffix that the number does not allow, 6 for a value beyond the Double range, and those
// of makeTemporary.
Double parseNumber(Run& run, CallSite site, StringValue text);

// Rounds a Double to a Single, to nearest with ties to even. Error 6 at a magnitude of
// 2^128 - 2^103 or more.
Single toSingle(Run& run, CallSite site, Double value);

// The reading of a text as parseNumber does it, without the string space: the value, or the
// error it raises (0 when none), and how many bytes of the text the number took, blanks before
// and within it included (a type character after it is not taken).
struct NumberReading {
  Double value;
  ErrorNumber error = 0;
  std::size_t length = 0;
};
NumberReading readNumber(std::span<const std::uint8_t> text);

}  // namespace quib
