/*
 * Flattens text to one printable line, and recovers a name's typed letter case by searching a
 * raised copy of the tail.
 */
#include "host/dos/typed_text.hpp"

#include <cstdint>

#include "host/dos/characters.hpp"

namespace quib::host {

std::string shown(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  // All blanks: substr at npos would throw.
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of(' ') - first + 1);
  std::string out;
  for (char c : text)
    out += static_cast<std::uint8_t>(c) < 0x20 ? '?' : c;
  return out;
}

std::string asTyped(std::string_view text, std::string_view typedTail) {
  if (text.empty()) return {};
  std::string raisedTail;
  for (char c : typedTail)
    raisedTail += static_cast<char>(upper(static_cast<std::uint8_t>(c)));
  // Raising keeps the length, so offsets fit both tails: FOO in " foo" matches at 1 and gives foo;
  // the first match wins.
  const std::size_t at = raisedTail.find(text);
  return std::string(at == std::string::npos ? text : typedTail.substr(at, text.size()));
}

}  // namespace quib::host
