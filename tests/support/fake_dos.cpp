#include "tests/support/fake_dos.hpp"

namespace quib::test {

std::span<const std::uint8_t> FakeDos::commandTailArea() {
  tailArea_.assign(tail.begin(), tail.end());
  tailArea_.push_back(0x0D);
  return tailArea_;
}

std::optional<std::string> FakeDos::environmentValue(std::string_view name) {
  const auto found = environment.find(std::string(name));
  if (found == environment.end()) return std::nullopt;
  return found->second;
}

void FakeDos::keyPromptPause() {
  events.push_back("pause");
}

// Function 0Ch with AL = 07h: what was typed ahead is discarded, then one key is read.
std::uint8_t FakeDos::flushKeyboardAndReadKey() {
  events.push_back("flushAndReadKey");
  typedAhead.clear();
  if (keysLater.empty()) return 0;
  const std::uint8_t key = keysLater.front();
  keysLater.pop_front();
  events.push_back("key " + std::to_string(key));
  return key;
}

void FakeDos::flushKeyboard() {
  events.push_back("flushKeyboard");
  keysLater.clear();
}

}  // namespace quib::test
