// DOS file handles on POSIX: the handle table over disk files and the NUL and CON devices, with
// read-ahead of locked files and the console's line reads. Names are resolved by DosNames, files
// locked by FileLocks, and the writes to an existing file opened for output go through its
// FileRewrite.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "host/dos.hpp"
#include "host/dos_errors.hpp"
#include "host/dos_names.hpp"
#include "host/failure_note.hpp"
#include "host/file_lock.hpp"
#include "host/posix_io.hpp"
#include "host/replacement.hpp"

namespace quib::host {

class PosixFiles : public DosFiles {
 public:
  // The drive map comes from QUIB_DRIVE_A to QUIB_DRIVE_Z as `environment` answers them.
  explicit PosixFiles(EnvironmentLookup environment)
      : names_(std::move(environment), lastFailure_) {}
  PosixFiles(const PosixFiles&) = delete;
  PosixFiles& operator=(const PosixFiles&) = delete;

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
  std::optional<std::string> currentDirectory(std::uint8_t drive) override {
    return names_.currentDirectory(drive);
  }
  std::uint16_t extendedError() override { return extendedError_; }
  void diskReset() override {}
  void releaseFileLocks() override { locks_.releaseAll(); }

  // Where and why a call failed, as the host knows it; left as it is by a call that succeeds.
  FailureNote& lastFailure() { return lastFailure_; }

 private:
  enum class Kind : std::uint8_t { file, nul, con };
  struct OpenFile {
    OpenFile() = default;
    OpenFile(Kind kind, int fd, Access access) : kind(kind), fd(fd), access(access) {}
    Kind kind = Kind::file;
    io::UniqueFd fd;
    Access access = Access::readOnly;
    // An existing disk file opened for output: how its writes reach it.
    std::unique_ptr<FileRewrite> rewrite;
    bool lineFeedDue = false;  // CON: the LF of a CR LF line end still to be delivered
    // A disk file: bytes read ahead, served from aheadAt; left uninitialised until read into.
    std::unique_ptr<std::uint8_t[]> ahead;
    std::size_t aheadSize = 0;
    std::size_t aheadAt = 0;
  };

  DosReply fail(int error, bool missingIsPath);
  DosReply failWith(const HostFailure& failure);
  DosReply answer(const WriteOutcome& outcome);
  // An open of the resolved entry that failed, errno set; `st` as far as the open got.
  DosReply failToOpen(const ResolvedName& resolved, bool output, const struct stat& st);
  DosReply readConsole(OpenFile& file, std::uint8_t* buffer);
  DosReply addHandle(OpenFile file);
  // Opens the resolved entry; answers the descriptor with `st` filled in, or -1 and errno set.
  static int openRegular(const ResolvedName& resolved, bool output, struct stat& st);

  FailureNote lastFailure_;
  DosNames names_;
  CriticalErrorHandler* critical_ = nullptr;
  // Before the handles, so that the files are closed before their locks are let go.
  FileLocks locks_;
  std::map<std::uint16_t, OpenFile> handles_;
  // The file each entry a name matched led to when the run last opened it.
  std::map<NamedEntry, FileIdentity> opened_;
  std::uint16_t nextHandle_ = 5;
  std::uint16_t extendedError_ = 0;
};

}  // namespace quib::host
