// DOS file handles on POSIX: the handle table over disk files and the NUL and CON devices, with
// read-ahead of locked files and the console's line reads. Names are resolved by DosNames, files
// locked by FileLocks, and the writes to an existing file opened for output go through its
// FileRewrite. This is where the host's errno values become DOS's answers, and where a run
// remembers what it read: an output open of a name the run read must find the very file read,
// through the very directories, unchanged.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/dos/dos.hpp"
#include "host/dos/dos_errors.hpp"
#include "host/dos/dos_names.hpp"
#include "host/dos/failure_note.hpp"
#include "host/dos/file_rewrite.hpp"
#include "host/dos/user_notes.hpp"
#include "host/posix/file_lock.hpp"
#include "host/posix/identity.hpp"
#include "host/posix/io.hpp"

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
  // The descriptors files were read through carry the locks' open descriptions too.
  void releaseFileLocks() override {
    for (auto& [name, read] : reads_)
      read.description.reset();
    locks_.releaseAll();
  }

  // Where and why a call failed, as the host knows it; left as it is by a call that succeeds.
  FailureNote& lastFailure() { return lastFailure_; }
  // What the file host tells the user of outcomes that end no call in failure.
  UserNotes& notes() { return notes_; }
  // The run has failed: what the files still open for output were given is never written, on
  // either way, when they close.
  void runFailed() { runFailed_ = true; }

 private:
  enum class Kind : std::uint8_t { file, nul, con };
  struct OpenFile {
    OpenFile() = default;
    OpenFile(Kind kind, int fd, Access access) : kind(kind), fd(fd), access(access) {}
    Kind kind = Kind::file;
    posix::UniqueFd fd;
    Access access = Access::readOnly;
    // A disk file opened for input: the name it was opened by, the way that name took and the
    // file as it was locked, for the record of what the run read.
    std::string canonicalName;
    std::vector<posix::FileIdentity> way;
    posix::FileState locked;
    bool changedWhileRead = false;  // the end of the file found it otherwise than locked
    // An existing disk file opened for output: the name it was opened by, and how its writes
    // reach it.
    std::string outputName;
    std::unique_ptr<FileRewrite> rewrite;
    bool lineFeedDue = false;  // CON: the LF of a CR LF line end still to be delivered
    // A disk file: bytes read ahead, served from aheadAt; left uninitialised until read into.
    std::unique_ptr<std::uint8_t[]> ahead;
    std::size_t aheadSize = 0;
    std::size_t aheadAt = 0;
  };

  // What a run read of a file: the way its name took, and the file as the run locked it and
  // read it to the end, unless another program changed it meanwhile; and the descriptor it was
  // read through, of the one open description the run has of it, which carries the lock, until
  // an output open writes through it.
  struct ReadRecord {
    std::vector<posix::FileIdentity> way;
    posix::FileState state;
    bool changedWhileRead = false;
    posix::UniqueFd description;
  };

  // A call failed with `error` at entry `entry` of the directory open as `at`, or at the file or
  // directory open as `at` itself when `entry` is empty (-1: a failure at no host path).
  DosReply fail(int error, bool missingIsPath, int at = -1, std::string_view entry = {});
  DosReply failWith(const HostFailure& failure);
  // A lock of the file at `entry` of `directory` (-1 for a file of the run's own) that cannot be
  // had.
  DosReply failLock(int error, int directory, std::string_view entry);
  // The file a name the run read leads to now is not the one read, or not as it was.
  DosReply changedMeanwhile(const ResolvedName& resolved);
  // Where an open file is, for the account of a failure: the directory open on its entry and
  // the entry, or its own descriptor (-1 once closed) and no entry.
  static std::pair<int, std::string_view> whereIs(const OpenFile& file);
  // A call on the open file failed with `error`; the account names the file's path.
  DosReply failOn(const OpenFile& file, int error);
  // An open of the resolved entry that failed, errno set; `st` as far as the open got.
  DosReply failToOpen(const ResolvedName& resolved, bool output, const struct stat& st);
  DosReply readConsole(OpenFile& file, std::uint8_t* buffer);
  DosReply finishRewrite(OpenFile& file);
  int settleInterruptedWrite(const ResolvedName& resolved, int fd, bool mayWrite,
                             const std::string& canonicalName);
  DosReply addHandle(OpenFile file);
  // Opens the resolved entry; answers the descriptor with `st` filled in, or -1 and errno set.
  // `mode` is O_RDONLY, O_WRONLY or O_RDWR.
  static int openRegular(const ResolvedName& resolved, int mode, struct stat& st);
  static int openWaiting(const ResolvedName& resolved, int mode, struct stat& st,
                         std::chrono::steady_clock::time_point deadline);

  FailureNote lastFailure_;
  UserNotes notes_;
  DosNames names_;
  CriticalErrorHandler* critical_ = nullptr;
  // Before the handles, so that the files are closed before their locks are let go.
  posix::FileLocks locks_;
  std::map<std::uint16_t, OpenFile> handles_;
  // By canonical name, what the run read, and how long its opens waited for the file.
  std::map<std::string, ReadRecord> reads_;
  std::map<std::string, std::chrono::steady_clock::duration> waited_;
  std::uint16_t nextHandle_ = 5;
  std::uint16_t extendedError_ = 0;
  bool runFailed_ = false;
};

}  // namespace quib::host
