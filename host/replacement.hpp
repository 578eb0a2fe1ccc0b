// How the new contents of a disk file reach it. An existing file opened for output is rewritten
// through a replacement beside it: written from the first write on, made durable and renamed
// over the original when the handle closes, so the file is wholly old or wholly new. Where the
// replacement could not be what the original is, the file is written in place.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "host/dos_errors.hpp"
#include "host/file_lock.hpp"

namespace quib::host {

// What a write or the close of a disk file answers: the bytes taken, or the failure to report.
struct WriteOutcome {
  std::uint16_t count = 0;
  std::optional<HostFailure> failure;
};

// A failure that means the disk, a quota or a file-size limit has no room for more.
bool isFull(int error);

// A write as DOS makes it, straight to `fd`: a count of 0 cuts the file at the current position
// where the file can be cut; a full disk, a quota or a file-size limit makes the write stop short.
WriteOutcome writeInPlace(int fd, bool cuttable, const std::uint8_t* bytes, std::uint16_t count);

// What an existing file opened for output is, as its rewriting needs it.
struct FileForOutput {
  int fd = -1;             // open for writing and locked; the handle owns it
  io::UniqueFd directory;  // the directory that holds the file's entry (none: write in place)
  std::string entry;       // the file's name there; through a symbolic link, the target's
  FileIdentity identity;   // the file opened and locked
  nlink_t links = 1;       // its hard links
};

// The writes to an existing file opened for output, from its open until its close.
class FileRewrite {
 public:
  explicit FileRewrite(FileForOutput file);
  // An unfinished replacement is removed: the file stays as it was.
  ~FileRewrite();
  FileRewrite(const FileRewrite&) = delete;
  FileRewrite& operator=(const FileRewrite&) = delete;

  WriteOutcome write(const std::uint8_t* bytes, std::uint16_t count);
  // The handle has closed the original's descriptor: the replacement takes its place, locked in
  // `locks` for the rest of the run.
  std::optional<HostFailure> finish(FileLocks& locks);

 private:
  // The replacement of the file, from its first write until close.
  struct Replacement {
    std::string name;   // its fixed name beside the file
    io::UniqueFd fd;    // the replacement while it is written
    bool made = false;  // the replacement exists under its name
    bool cut = false;   // the original's bytes past those written are not carried over
    off_t written = 0;
    std::optional<HostFailure> failure;  // a write failed: the original stays as it was
  };

  bool start(std::optional<HostFailure>& failure);
  WriteOutcome writeReplacement(const std::uint8_t* bytes, std::uint16_t count);
  bool carryOverTail(int& error);
  void discard();

  FileForOutput file_;
  std::optional<Replacement> replacement_;  // none: the file is written in place
};

}  // namespace quib::host
