// A scripted DOS for unit tests: what the run writes is captured, keys come from a queue, and
// each answer can be set by the test.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "host/dos.hpp"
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
  host::CriticalErrorHandler* criticalHandler = nullptr;
  MemoryFiles files;
  bool rawModeFails = false;  // function 44h, subfunction 01h fails

  host::DosVersion version() override { return dosVersion; }
  std::span<const std::uint8_t> commandTailArea() override;
  std::optional<std::string> environmentValue(std::string_view name) override;
  std::uint32_t memoryAvailable() override { return memory; }
  void disableBreak() override { events.push_back("disableBreak"); }

  void directConsoleOutput(std::uint8_t byte) override {
    output.push_back(static_cast<char>(byte));
  }
  void keyPromptPause() override;
  std::uint8_t flushKeyboardAndReadKey() override;
  void flushKeyboard() override;

  void setCriticalErrorHandler(host::CriticalErrorHandler* handler) override {
    criticalHandler = handler;
    files.criticalHandler = handler;
  }
  // File handles are the in-memory files'.
  host::DosReply open(const std::string& name, host::Access access) override {
    return files.open(name, access);
  }
  host::DosReply create(const std::string& name) override { return files.create(name); }
  host::DosReply close(std::uint16_t handle) override { return files.close(handle); }
  host::DosReply read(std::uint16_t handle, std::uint8_t* buffer, std::uint16_t count) override {
    return files.read(handle, buffer, count);
  }
  host::DosReply write(std::uint16_t handle, const std::uint8_t* bytes,
                       std::uint16_t count) override;
  host::DosReply deviceInformation(std::uint16_t handle) override;
  host::DosReply setDeviceInformation(std::uint16_t, std::uint16_t) override {
    return rawModeFails ? host::DosReply::error(1) : host::DosReply::ok(0);
  }
  std::uint8_t inputStatus(std::uint16_t) override { return 0; }

  std::uint8_t currentDrive() override { return 2; }
  std::uint16_t diskFreeSpace(std::uint8_t drive) override { return drive == 3 ? 1 : 0xFFFF; }
  std::optional<std::string> currentDirectory(std::uint8_t) override { return "WORK"; }
  std::uint16_t extendedError() override { return files.extendedError; }
  void diskReset() override { events.push_back("diskReset"); }
  void releaseFileLocks() override { events.push_back("releaseFileLocks"); }

 private:
  std::vector<std::uint8_t> tailArea_;
};

}  // namespace quib::test
