// The scripted DOS with real file services: handles, drives and directories come from
// host::PosixFiles over a drive map the test sets, everything else from FakeDos.
#pragma once

#include <map>
#include <string>

#include "host/posix_files.hpp"
#include "tests/support/fake_dos.hpp"

namespace quib::test {

// Runs the scripted DOS against real files by sending file calls to a host::PosixFiles, while the
// console, key and environment parts stay with FakeDos. Handles 0 to 2 are treated apart for
// writes and device information, which go to FakeDos. The current drive, raw mode setting, input
// status and disk reset are not overridden here, so they too keep the answers of FakeDos.
class PosixFilesDos : public FakeDos {
 public:
  std::map<std::string, std::string> drives;  // QUIB_DRIVE_x settings
  // The lookup reads drives through this object's address, so the object has to stay where it was
  // built. drives is declared first and therefore exists before the disk does. A name without an
  // entry counts as unset.
  host::PosixFiles disk{[this](std::string_view name) -> std::optional<std::string> {
    const auto found = drives.find(std::string(name));
    if (found == drives.end()) return std::nullopt;
    return found->second;
  }};

  // Both halves need the handler, as either may serve a call.
  void setCriticalErrorHandler(host::CriticalErrorHandler* handler) override {
    FakeDos::setCriticalErrorHandler(handler);
    disk.setCriticalErrorHandler(handler);
  }
  host::DosReply open(const std::string& name, host::Access access) override {
    return disk.open(name, access);
  }
  host::DosReply create(const std::string& name) override { return disk.create(name); }
  host::DosReply close(std::uint16_t handle) override { return disk.close(handle); }
  host::DosReply read(std::uint16_t handle, std::uint8_t* buffer, std::uint16_t count) override {
    return disk.read(handle, buffer, count);
  }
  host::DosReply write(std::uint16_t handle, const std::uint8_t* bytes,
                       std::uint16_t count) override {
    return handle > 2 ? disk.write(handle, bytes, count) : FakeDos::write(handle, bytes, count);
  }
  host::DosReply deviceInformation(std::uint16_t handle) override {
    return handle > 2 ? disk.deviceInformation(handle) : FakeDos::deviceInformation(handle);
  }
  std::uint16_t diskFreeSpace(std::uint8_t drive) override { return disk.diskFreeSpace(drive); }
  std::optional<std::string> currentDirectory(std::uint8_t drive) override {
    return disk.currentDirectory(drive);
  }
  std::uint16_t extendedError() override { return disk.extendedError(); }
  void releaseFileLocks() override {
    FakeDos::releaseFileLocks();
    disk.releaseLocks();
  }
};

}  // namespace quib::test
