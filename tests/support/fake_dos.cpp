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

host::DosReply FakeDos::write(std::uint16_t handle, const std::uint8_t* bytes,
                              std::uint16_t count) {
  if (files.owns(handle)) return files.write(handle, bytes, count);
  if (handle != 1) return host::DosReply::error(6);
  output.append(reinterpret_cast<const char*>(bytes), count);
  return host::DosReply::ok(count);
}

host::DosReply FakeDos::deviceInformation(std::uint16_t handle) {
  if (files.owns(handle)) return files.deviceInformation(handle);
  const bool console = handle == 0 ? stdinIsConsole : stdoutIsConsole;
  if (handle > 1) return host::DosReply::error(6);
  return host::DosReply::ok(console ? 0x80 | 0x03 : 0x02);
}

}  // namespace quib::test
