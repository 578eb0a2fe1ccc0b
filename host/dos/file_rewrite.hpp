// How the new contents of a disk file reach it, as DOS writes them. An existing file opened for
// output is rewritten through a replacement beside it: written from the first write on, made
// durable and put in the original's place when the handle closes, so the file is wholly old or
// wholly new. Where a replacement could not be what the original is or take its place, or
// another program holds the file open (its handle and locks would stay on the file replaced), the
// file is written in place (`posix::InPlaceWrite`), guarded by a rollback copy beside it. Either
// way the writes keep DOS's timing: the DOS write that meets a full disk, a quota or the file-size
// limit is the one that stops short, and the original stays as it was. Failures are errno values;
// the handle table turns them into DOS's answers.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/dos/failure_note.hpp"
#include "host/posix/identity.hpp"
#include "host/posix/in_place.hpp"
#include "host/posix/io.hpp"
#include "host/posix/replacement.hpp"

namespace quib::host {

// What a write or the close of a disk file answers: the bytes taken, and the errno the DOS call
// fails with, 0 for none (a full disk stops a write short without failing it).
struct WriteOutcome {
  std::uint16_t count = 0;
  int error = 0;
};

// A failure that means the disk, a quota or a file-size limit has no room for more.
bool isFull(int error);

// A write as DOS makes it, straight to `fd`: a count of 0 cuts the file at the current position
// where the file can be cut; a full disk, a quota or a file-size limit makes the write stop short.
WriteOutcome writeInPlace(int fd, bool cuttable, const std::uint8_t* bytes, std::uint16_t count);

// The most descriptors a rewrite opens at once beyond the file's own and its directory's; the
// output open makes sure they are there, so the rewrite never runs out of them halfway.
inline constexpr int kRewriteDescriptors = 2;

// What an existing file opened for output is, as its rewriting needs it.
struct FileForOutput {
  int fd = -1;                // open for writing and locked; the handle owns it
  posix::UniqueFd directory;  // the directory holding the entry; every later step is relative to it
  std::string entry;          // the entry's name in that directory
  struct stat opened {};      // the file as the open found it
  // What the file must still be when the new contents take its place: as the run read it, or
  // as this open found it.
  posix::FileState expected;
  // Whether another program holds the file open, asked while the run had one open description
  // of it.
  posix::Openers openers = posix::Openers::unknown;
  // Every name in that directory, as listed when the name was resolved; none, and the
  // directory is listed again for a killed run's replacement. Read by the constructor alone.
  const std::vector<std::string>* listing = nullptr;
};

// The writes to an existing file opened for output, from its open until its close.
class FileRewrite {
 public:
  explicit FileRewrite(FileForOutput file);
  FileRewrite(const FileRewrite&) = delete;
  FileRewrite& operator=(const FileRewrite&) = delete;

  // At the open: chooses the way and makes the replacement, so that a failure to make it (too
  // many open files) fails the open. An unnamed replacement changes nothing until written.
  // Answers 0 or the errno.
  int begin();
  // The replacement, which the open locks at once; none when the file is written in place.
  const posix::Replacement* replacement() const {
    return way_ == Way::replacement && replacement_.fd() >= 0 ? &replacement_ : nullptr;
  }
  WriteOutcome write(const std::uint8_t* bytes, std::uint16_t count);
  // Before the handle closes the original's descriptor: the new contents take the file's place.
  // Answers 0 or the errno.
  int finish();
  // The run has failed: nothing of what was written reaches the file at the finish.
  void abandon();
  // After a finish in place: a rollback copy that could not be removed (empty for none), and why.
  const std::string& copyLeft() const { return copyLeft_; }
  std::string hostPath() const { return hostPathOf(directory_.get(), entry_); }
  int copyLeftError() const { return copyLeftError_; }

 private:
  enum class Way : std::uint8_t { replacement, inPlace };

  bool replacementCanTakeThePlace() const;
  bool directoryTakesEntries() const;
  WriteOutcome keepInPlace(const std::uint8_t* bytes, std::uint16_t count);
  WriteOutcome writeReplacement(const std::uint8_t* bytes, std::uint16_t count);
  bool writeKept();
  WriteOutcome failedWrite() const;
  int finishReplacement();
  int finishInPlace();
  int writeReplacementInPlace();

  int original_;
  posix::UniqueFd directory_;
  bool directoryReadable_ = false;
  std::string entry_;
  struct stat opened_ {};
  posix::FileState expected_;
  posix::Openers openers_;
  std::string copyLeft_;
  int copyLeftError_ = 0;
  Way way_ = Way::inPlace;
  bool touched_ = false;  // a write was made, if only the cut
  bool cut_ = false;      // the file ends where the writes end: nothing of the original past them
  int error_ = 0;         // a write failed: the original stays as it was
  // Written in place: the new contents from the start of the file, kept until the close. Into a
  // replacement: the blocks not yet written.
  std::vector<std::uint8_t> kept_;

  posix::Replacement replacement_;
  std::uint64_t sizeLimit_ = 0;    // no file of the process may pass it
  std::uint64_t certainRoom_ = 0;  // room that certainly takes the blocks kept
  bool tight_ = false;             // room is tight: every block is written at once
};

}  // namespace quib::host
