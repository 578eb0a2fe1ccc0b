// File names: the canonical name in which a file is opened and compared with the names of other
// open channels, and the device prefixes that open a device instead of a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quib {

struct Run;

inline constexpr std::size_t kCanonicalNameLimit = 129;

struct CanonicalName {
  std::string text;              // drive, ":", "\", path and name, at most 129 characters
  bool lastHasWildcard = false;  // the last component holds "*" or "?"
};

// Builds the canonical name of `name` against the current drive and directory. Raises 64 for a
// forbidden character, a misplaced ".", a ".." above the root or a name over 129 characters, and
// 68 for a drive that does not exist or whose current directory cannot be read.
CanonicalName buildCanonicalName(Run& run, std::string_view name);

// Device prefix codes: the four-letter device name followed by ":".
namespace device {
inline constexpr std::uint8_t keyboard = 0xFE;  // KYBD:
inline constexpr std::uint8_t screen = 0xFD;    // SCRN:
inline constexpr std::uint8_t console = 0xFC;   // CONS:
inline constexpr std::uint8_t com1 = 0xFB;
inline constexpr std::uint8_t com2 = 0xFA;
inline constexpr std::uint8_t lpt1 = 0xF9;
inline constexpr std::uint8_t lpt2 = 0xF8;
inline constexpr std::uint8_t lpt3 = 0xF7;
inline constexpr std::uint8_t pipe = 0xF6;
}  // namespace device

// The code of the device prefix `name` begins with (letters compared in upper case), if any.
std::optional<std::uint8_t> devicePrefix(std::string_view name);

}  // namespace quib
