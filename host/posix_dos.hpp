// DOS on Linux: the process, the keyboard and file handles on POSIX.
#pragma once

#include <string>
#include <vector>

#include "host/display.hpp"
#include "host/dos.hpp"

namespace quib::host {

// A standard handle that is closed when the process starts is opened on /dev/null first, so that
// no file of the run lands on handle 0, 1 or 2.
void reopenClosedStandardHandles();

class PosixDos : public Dos {
 public:
  // `commandTail` is the tail as DOS would store it, without its closing carriage return.
  explicit PosixDos(const std::string& commandTail);
  ~PosixDos() override;

  DosVersion version() override { return {5, 0}; }
  std::span<const std::uint8_t> commandTailArea() override { return tailArea_; }
  std::optional<std::string> environmentValue(std::string_view name) override;
  std::uint32_t memoryAvailable() override { return 65536; }
  void disableBreak() override;

  // The display on the same terminal: what it has drawn goes out before DOS writes to the
  // console or reads a key.
  void setDisplay(DisplayAdapter* display) { display_ = display; }

  void directConsoleOutput(std::uint8_t byte) override;
  void keyPromptPause() override;
  std::uint8_t flushKeyboardAndReadKey() override;
  void flushKeyboard() override;

  void setCriticalErrorHandler(CriticalErrorHandler* handler) override { critical_ = handler; }
  DosReply open(const std::string& canonicalName, Access access) override;
  DosReply create(const std::string& canonicalName) override;
  DosReply close(std::uint16_t handle) override;
  DosReply read(std::uint16_t handle, std::uint8_t* buffer, std::uint16_t count) override;
  DosReply write(std::uint16_t handle, const std::uint8_t* bytes, std::uint16_t count) override;
  DosReply deviceInformation(std::uint16_t handle) override;
  DosReply setDeviceInformation(std::uint16_t handle, std::uint16_t info) override;
  std::uint8_t inputStatus(std::uint16_t handle) override;

  std::uint8_t currentDrive() override { return 2; }
  std::uint16_t diskFreeSpace(std::uint8_t drive) override;
  std::optional<std::string> currentDirectory(std::uint8_t drive) override;
  std::uint16_t extendedError() override { return 0; }
  void diskReset() override {}

 private:
  std::vector<std::uint8_t> tailArea_;
  CriticalErrorHandler* critical_ = nullptr;
  DisplayAdapter* display_ = nullptr;
};

}  // namespace quib::host
