// A scripted DOS for unit tests: what the run writes is captured, keys come from a queue, files
// are held in memory, and each answer can be set by the test.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "host/dos/dos.hpp"
#include "tests/support/memory_files.hpp"

namespace quib::test {

class FakeDos : public host::Dos {
 public:
  // What the run did, in order, for tests of the sequence of the end of a run.
  std::vector<std::string> events;
  std::string output;                  // bytes written to standard output, both ways
  std::string typedAhead;              // keys typed before the prompt reads one
  std::deque<std::uint8_t> keysLater;  // keys typed once the prompt waits
  std::string tail;                    // the stored tail, without its closing carriage return
  std::map<std::string, std::string> environment;
  host::DosVersion dosVersion{5, 0};
  std::uint32_t memory = 65536;
  bool stdinIsConsole = false;
  bool stdoutIsConsole = false;
  std::vector<std::string> failureNotes;  // what the run knew of each failure it reported
  std::vector<std::string> userNotes;     // "NAME: TEXT", each note the run told of
  MemoryFiles files{events};              // the file half, which notes its events with these

  host::DosVersion version() override { return dosVersion; }
  std::span<const std::uint8_t> commandTailArea() override;
  std::optional<std::string> environmentValue(std::string_view name) override;
  std::uint32_t memoryAvailable() override { return memory; }
  void setUpSignals() override { events.push_back("setUpSignals"); }

  void directConsoleOutput(std::uint8_t byte) override {
    output.push_back(static_cast<char>(byte));
  }
  void keyPromptPause() override;
  std::uint8_t flushKeyboardAndReadKey() override;
  void flushKeyboard() override;

  host::DosReply writeStandardOutput(const std::uint8_t* bytes, std::uint16_t count) override {
    output.append(reinterpret_cast<const char*>(bytes), count);
    return host::DosReply::ok(count);
  }
  host::DosReply standardDeviceInformation(host::StandardHandle handle) override {
    const bool console = handle == host::StandardHandle::input ? stdinIsConsole : stdoutIsConsole;
    return host::DosReply::ok(console ? 0x80 | 0x03 : 0x02);
  }
  void failureReported(const host::ReportedFailure& failure) override {
    failureNotes.emplace_back(failure.note);
  }
  void noteForUser(std::string_view fileName, std::string_view text) override {
    userNotes.push_back(std::string(fileName) + ": " + std::string(text));
  }

 private:
  std::vector<std::uint8_t> tailArea_;
};

}  // namespace quib::test
