// The file half of the scripted DOS, over files held in memory, for tests of the channel and for
// whole runs of the tool: files by canonical name, handles from 5 up, counted calls, and faults
// scripted by call; C is the only drive, and its current directory is WORK.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/dos/dos.hpp"

namespace quib::test {

class MemoryFiles : public host::DosFiles {
 public:
  enum class Call : std::uint8_t { open, create, close, read, write };

  // The Nth call (1 for the first) of one kind fails, once.
  struct Fault {
    Call call = Call::open;
    int nth = 1;
    enum class Kind : std::uint8_t { dosError, critical, shortWrite } kind = Kind::dosError;
    std::uint16_t dosError = 5;       // the DOS error of a carry failure
    std::uint16_t extendedError = 0;  // what function 59h answers from then on
    host::CriticalError critical;     // the critical error raised inside the call
    std::uint16_t written = 0;        // the bytes a short write writes
  };

  struct File {
    std::vector<std::uint8_t> bytes;
    bool readOnly = false;
    std::uint16_t deviceInformation = 0;  // 0 for a disk file; a device's bits otherwise
  };

  std::map<std::string, File> files;  // by canonical name
  std::vector<Fault> faults;
  std::map<Call, int> calls;    // how many calls of each kind were made
  std::uint16_t lastError = 0;  // what function 59h answers
  host::CriticalErrorHandler* criticalHandler = nullptr;
  bool rawModeFails = false;  // function 44h, subfunction 01h fails

  // A disk reset and the release of the file locks are noted in `events`, the scripted DOS's
  // record of what the run did, in order.
  explicit MemoryFiles(std::vector<std::string>& events) : events_(&events) {}

  std::string contents(const std::string& name) const;
  void put(const std::string& name, const std::string& bytes, bool readOnly = false);
  std::size_t openHandles() const { return handles_.size(); }

  void setCriticalErrorHandler(host::CriticalErrorHandler* handler) override {
    criticalHandler = handler;
  }
  host::DosReply open(const std::string& name, host::Access access) override;
  host::DosReply create(const std::string& name) override;
  host::DosReply close(std::uint16_t handle) override;
  host::DosReply read(std::uint16_t handle, std::uint8_t* buffer, std::uint16_t count) override;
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
  std::uint16_t extendedError() override { return lastError; }
  void diskReset() override { events_->push_back("diskReset"); }
  void releaseFileLocks() override { events_->push_back("releaseFileLocks"); }

 private:
  struct Handle {
    std::string name;
    host::Access access = host::Access::readOnly;
    std::size_t position = 0;
  };
  // Counts the call and answers the fault scripted for it, if any; a critical fault calls the
  // handler, which does not return.
  std::optional<Fault> fault(Call call);
  std::vector<std::string>* events_;
  std::map<std::uint16_t, Handle> handles_;
  std::uint16_t nextHandle_ = 5;
};

}  // namespace quib::test
