// DOS on Linux: the process, the keyboard and file handles on POSIX.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "host/display.hpp"
#include "host/dos.hpp"
#include "host/posix_files.hpp"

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

  // Redirected standard output (not a terminal) is kept in a block and written when the block
  // is full, before a key is read and when the process ends; the bytes and their order are the
  // same as byte-by-byte writes, and their failures stay as unchecked. On a terminal every write
  // goes out at once, so nothing is reordered against the display on that terminal.
  void flushStandardOutput();

  void directConsoleOutput(std::uint8_t byte) override;
  void keyPromptPause() override;
  std::uint8_t flushKeyboardAndReadKey() override;
  void flushKeyboard() override;

  void setCriticalErrorHandler(CriticalErrorHandler* handler) override {
    files_.setCriticalErrorHandler(handler);
  }
  DosReply open(const std::string& canonicalName, Access access) override {
    return files_.open(canonicalName, access);
  }
  DosReply create(const std::string& canonicalName) override {
    return files_.create(canonicalName);
  }
  DosReply close(std::uint16_t handle) override { return files_.close(handle); }
  DosReply read(std::uint16_t handle, std::uint8_t* buffer, std::uint16_t count) override {
    flushDisplayBefore(handle);
    return files_.read(handle, buffer, count);
  }
  DosReply write(std::uint16_t handle, const std::uint8_t* bytes, std::uint16_t count) override;
  DosReply deviceInformation(std::uint16_t handle) override;
  DosReply setDeviceInformation(std::uint16_t handle, std::uint16_t info) override {
    return files_.setDeviceInformation(handle, info);
  }
  std::uint8_t inputStatus(std::uint16_t handle) override { return files_.inputStatus(handle); }

  std::uint8_t currentDrive() override { return files_.currentDrive(); }
  std::uint16_t diskFreeSpace(std::uint8_t drive) override { return files_.diskFreeSpace(drive); }
  std::optional<std::string> currentDirectory(std::uint8_t drive) override {
    return files_.currentDirectory(drive);
  }
  std::uint16_t extendedError() override { return files_.extendedError(); }
  void diskReset() override { files_.diskReset(); }
  void releaseFileLocks() override { files_.releaseLocks(); }

 private:
  // Whether handle 1 is a terminal, learned with its first write or its device information.
  bool standardOutputIsTerminal();
  void writeStandardOutput(const std::uint8_t* bytes, std::size_t count);

  std::vector<std::uint8_t> tailArea_;
  std::optional<bool> outputIsTerminal_;
  std::array<std::uint8_t, 4096> pendingOutput_{};
  std::size_t pendingCount_ = 0;
  // What the display has drawn reaches the terminal before anything else does: a write to
  // standard output, a key read, or a read or write of CON.
  void flushDisplayBefore(std::uint16_t handle);

  DisplayAdapter* display_ = nullptr;
  PosixFiles files_;
};

}  // namespace quib::host
