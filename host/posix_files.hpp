// DOS file handles, drives and directories on POSIX: canonical DOS names resolved onto host
// files, the NUL and CON devices, the errno table, and the safe rewrite of a file opened for
// output (a replacement made durable and renamed over the original when the handle closes).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/dos.hpp"
#include "host/dos_errors.hpp"

namespace quib::host {

using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The 8.3 form of a host name, its letters raised; none when the DOS name rules refuse it.
std::optional<std::string> shortForm(std::string_view hostName);

class PosixFiles {
 public:
  // The drive map comes from QUIB_DRIVE_A to QUIB_DRIVE_Z as `environment` answers them.
  explicit PosixFiles(EnvironmentLookup environment);
  ~PosixFiles();
  PosixFiles(const PosixFiles&) = delete;
  PosixFiles& operator=(const PosixFiles&) = delete;

  void setCriticalErrorHandler(CriticalErrorHandler* handler) { critical_ = handler; }
  DosReply open(const std::string& canonicalName, Access access);
  DosReply create(const std::string& canonicalName);
  DosReply close(std::uint16_t handle);
  DosReply read(std::uint16_t handle, std::uint8_t* buffer, std::uint16_t count);
  DosReply write(std::uint16_t handle, const std::uint8_t* bytes, std::uint16_t count);
  DosReply deviceInformation(std::uint16_t handle);
  DosReply setDeviceInformation(std::uint16_t handle, std::uint16_t info);
  std::uint8_t inputStatus(std::uint16_t handle);

  std::uint8_t currentDrive() { return 2; }
  std::uint16_t diskFreeSpace(std::uint8_t drive);
  std::optional<std::string> currentDirectory(std::uint8_t drive);
  std::uint16_t extendedError() const { return extendedError_; }
  void diskReset() {}

  struct Resolved;

 private:
  enum class Kind : std::uint8_t { file, nul, con };
  // The replacement of an existing file opened for output, from its first write until close.
  struct Rewrite {
    std::string target;       // the file replaced: the real path, through any symbolic link
    std::string replacement;  // its fixed name beside the target
    int fd = -1;              // the replacement while it is written
    bool made = false;        // the replacement exists under its name
    bool cut = false;         // the original's bytes past those written are not carried over
    off_t written = 0;
    std::optional<HostFailure> failure;  // a write failed: the original stays as it was
  };
  struct OpenFile {
    OpenFile() = default;
    OpenFile(Kind kind, int fd, Access access) : kind(kind), fd(fd), access(access) {}
    Kind kind = Kind::file;
    int fd = -1;
    Access access = Access::readOnly;
    std::optional<Rewrite> rewrite;
    bool lineFeedDue = false;  // CON: the LF of a CR LF line end still to be delivered
    // A disk file: bytes read ahead, served from aheadAt; left uninitialised until read into.
    std::unique_ptr<std::uint8_t[]> ahead;
    std::size_t aheadSize = 0;
    std::size_t aheadAt = 0;
  };

  std::optional<std::string> driveRoot(char letter) const;
  // Resolves the canonical name onto a directory and a last component; answers the failure.
  std::optional<DosReply> resolve(const std::string& canonicalName, Resolved& out);
  DosReply fail(int error, bool missingIsPath);
  DosReply failWith(const HostFailure& failure);
  DosReply readConsole(OpenFile& file, std::uint8_t* buffer);
  DosReply addHandle(OpenFile file);
  enum class Lock : std::uint8_t { held, busy, moved };
  // Locks the file open on `fd` for the rest of the run, unless the run holds it already.
  Lock lockFile(const std::string& path, int fd, const struct stat& opened,
                std::chrono::steady_clock::time_point deadline);
  void keepLock(int fd);
  bool startRewrite(OpenFile& file, std::optional<HostFailure>& failure);
  DosReply writeRewrite(OpenFile& file, const std::uint8_t* bytes, std::uint16_t count);
  DosReply writeInPlace(int fd, bool cuttable, const std::uint8_t* bytes, std::uint16_t count);
  bool carryOverTail(const Rewrite& rewrite, int& error);
  DosReply finishRewrite(Rewrite& rewrite);
  void discardRewrite(Rewrite& rewrite);

  EnvironmentLookup environment_;
  CriticalErrorHandler* critical_ = nullptr;
  std::map<std::uint16_t, OpenFile> handles_;
  std::uint16_t nextHandle_ = 5;
  std::uint16_t extendedError_ = 0;
  // What currentDirectory last answered per drive letter, and the host directory behind it.
  std::map<char, std::pair<std::string, std::string>> currentDirectories_;
  // The locked descriptors, by device and inode, kept open until the run ends.
  std::map<std::pair<dev_t, ino_t>, int> locks_;
};

struct PosixFiles::Resolved {
  std::string directory;  // host directory holding the last component
  std::string component;  // the last component, trailing blanks of base and extension removed
  std::optional<std::string> existing;  // host path of the one matching entry
  std::optional<Kind> device;           // NUL or CON
};

}  // namespace quib::host
