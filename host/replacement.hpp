// How the new contents of a disk file reach it. An existing file opened for output is rewritten
// through a replacement beside it: written from the first write on, made durable and renamed
// over the original when the handle closes, so the file is wholly old or wholly new. Where the
// replacement could not be what the original is, the file is written in place.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// A fresh name for a replacement of the file named `entry`, beside it.
std::string replacementName(const std::string& entry);

// The most descriptors a rewrite opens at once beyond the file's own and its directory's; the
// output open makes sure they are there, so the rewrite never runs out of them halfway.
inline constexpr int kRewriteDescriptors = 2;

// What an existing file opened for output is, as its rewriting needs it: the file itself and
// where it was found, the entry of a symbolic link's target for a link.
struct FileForOutput {
  int fd = -1;             // open for writing and locked; the handle owns it
  io::UniqueFd directory;  // the directory holding the entry; every later step is relative to it
  std::string entry;       // the entry's name in that directory
  FileIdentity identity;   // the file read and locked
  nlink_t links = 1;       // its hard links
  off_t size = 0;          // its size when opened
  // The names beginning with "." in that directory, when they were listed as the name was
  // resolved; none, and the directory is listed again for leftovers of a killed run.
  std::optional<std::vector<std::string>> hiddenEntries;
};

// The writes to an existing file opened for output, from its open until its close: to a
// replacement beside the file, or to the file itself in place.
class FileRewrite {
 public:
  explicit FileRewrite(FileForOutput file);
  // An unfinished replacement is removed: the file stays as it was.
  ~FileRewrite();
  FileRewrite(const FileRewrite&) = delete;
  FileRewrite& operator=(const FileRewrite&) = delete;

  // At the open: chooses the way and makes the replacement, locked in `locks` for the rest of
  // the run, so that a failure to make or lock it (too many open files) fails the open. An
  // unnamed replacement changes nothing until written.
  std::optional<HostFailure> begin(FileLocks& locks);
  WriteOutcome write(const std::uint8_t* bytes, std::uint16_t count);
  // Before the handle closes the original's descriptor: the new contents take the file's place.
  std::optional<HostFailure> finish();

 private:
  enum class Way : std::uint8_t { replacement, inPlace };

  bool startReplacement();
  WriteOutcome keepInPlace(const std::uint8_t* bytes, std::uint16_t count);
  WriteOutcome writeReplacement(const std::uint8_t* bytes, std::uint16_t count);
  bool writeKept();
  WriteOutcome failedWrite() const;
  std::optional<HostFailure> finishReplacement();
  std::optional<HostFailure> finishInPlace();
  std::optional<HostFailure> carryOverTail();
  int createNamed();
  bool nameReplacement();
  void registerName(const std::string& name);
  void removeStrays(std::optional<std::vector<std::string>> hiddenEntries);
  std::optional<HostFailure> writeReplacementInPlace();
  bool stillNamesTheOriginal() const;
  void discard();

  int original_;
  io::UniqueFd directory_;
  std::string entry_;
  FileIdentity identity_;
  nlink_t links_;
  off_t size_;
  Way way_ = Way::inPlace;
  bool touched_ = false;  // a write was made, if only the cut
  bool cut_ = false;      // the file ends where the writes end: nothing of the original past them
  std::optional<HostFailure> failure_;  // a write failed: the original stays as it was
  // Written in place: the new contents from the start of the file, kept until the close. Into a
  // replacement: the blocks not yet written.
  std::vector<std::uint8_t> kept_;

  // The replacement, from the first write until the close.
  io::UniqueFd replacement_;
  FileIdentity replacementIdentity_;
  std::string name_;    // its name beside the entry
  bool named_ = false;  // it exists under that name
  off_t written_ = 0;
  std::uint64_t sizeLimit_ = 0;    // no file of the process may pass it
  std::uint64_t certainRoom_ = 0;  // room that certainly takes the blocks kept
  bool tight_ = false;             // room is tight: every block is written at once
};

}  // namespace quib::host
