// The rules DOS applies to the characters of names and typed text: a to z raised, the bytes a
// file name may not hold, and the 8.3 form of one name component.
#pragma once

#include <cstdint>
#include <string_view>

namespace quib::host {

// The byte with a to z raised; every other byte, those above 7Fh included, unchanged.
constexpr std::uint8_t upper(std::uint8_t c) {
  return c >= 'a' && c <= 'z' ? static_cast<std::uint8_t>(c - ('a' - 'A')) : c;
}

constexpr bool isPathSeparator(std::uint8_t c) {
  return c == '\\' || c == '/';
}

// A control character or one of "+,:;<=>[]| and the double quote: no name component holds one.
constexpr bool isForbiddenInName(std::uint8_t c) {
  constexpr std::string_view forbidden = "\"+,:;<=>[]|";
  return c < 0x20 || forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// The 8.3 rule over one name component, given its characters one at a time: at most eight
// characters of base, a ninth beginning the extension behind a "." put in before it, and at most
// three of extension, the rest dropped.
struct ComponentRule {
  enum class Place {
    kept,         // the character stays where it is
    afterNewDot,  // a "." goes in before it: it is the first of the extension
    dropped,      // past the third character of the extension
  };

  int baseLength = 0;
  int extensionLength = -1;  // -1 while the component has no "."

  // A character other than "." and a separator.
  Place add() {
    if (extensionLength >= 0) return ++extensionLength > 3 ? Place::dropped : Place::kept;
    if (++baseLength < 9) return Place::kept;
    extensionLength = 1;
    return Place::afterNewDot;
  }

  // The "." between base and extension; false where the rule refuses one: before any base
  // character, or a second one.
  bool addDot() {
    if (baseLength == 0 || extensionLength >= 0) return false;
    extensionLength = 0;
    return true;
  }
};

}  // namespace quib::host
