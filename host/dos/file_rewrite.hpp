// How the new contents of a disk file reach it, as DOS writes them: the choice of the way, made
// once at the open and settled at the commit. An existing file opened for output is rewritten
// through a replacement beside it: written from the first write on, made durable and put in the
// original's place when the handle closes, so the file is wholly old or wholly new. Where a
// replacement could not be what the original is or take its place, or another program holds the
// file open (its handle and locks would stay on the file replaced), the file is written in place,
// guarded by a rollback copy of the original beside it. Either way the writes keep DOS's timing:
// the DOS write that meets a full disk, a quota or the file-size limit is the one that stops
// short, and the original stays as it was. Failures are errno values; the handle table turns
// them into DOS's answers.
//
// Calling sequence
//
//   FileRewrite rewrite(file);  // what a killed run left beside the file put right
//   rewrite.begin();            // the way chosen: a replacement made, or in place
//   rewrite.write(...);         // as often as DOS writes
//   rewrite.finish();           // the new contents in the file's place, before the handle closes
//   rewrite.notes();            // what the user is told of an outcome the answer does not say
//
// `file.fd` is of the one open file description the run has of the file, the one that carries
// its lock: the leases that settle the way are asked on it, and the kernel would refuse them for
// a second description of the run's own.
//
// State diagram
//
//   opened --begin--> replacing      the replacement can take the place, and no other
//                                    description of the file exists (a write lease tells)
//   opened --begin--> in place       other hard links, a mount, a directory that refuses or
//                                    cannot list entries, another opener, or no lease to tell
//   replacing --finish--> replaced   committed under leases on both files, and no opener of the
//                                    original came before the exchange
//   replacing --finish--> in place   the lease refused at the commit (another program opened the
//                                    file since the open), an opener waiting for the original
//                                    after the exchange (the two exchanged back), or the rename
//                                    refused: the replacement's contents are written in place
//   in place --finish--> written     behind a rollback copy
//   any --finish--> unchanged        a write failed, or nothing was written
//
// After the commit nothing fails the close: a directory that cannot be synced, an opener that may
// hold the old file, a file set aside when an exchange could not be undone are told in notes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/dos/failure_note.hpp"
#include "host/posix/identity.hpp"
#include "host/posix/io.hpp"
#include "host/posix/lease.hpp"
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
  // Whether another program holds the file open, asked on `fd`, the one open description the
  // run has of it.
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
  // Where the file is: the directory open on its entry, and the entry.
  int directory() const { return directory_.get(); }
  const std::string& entry() const { return entry_; }
  WriteOutcome write(const std::uint8_t* bytes, std::uint16_t count);
  // Before the handle closes the original's descriptor: the new contents take the file's place.
  // Answers 0 or the errno.
  int finish();
  // What the user is told after finish: lines of outcomes that did not fail it, and the reason of
  // a failure where its errno alone would mislead (empty for none).
  const std::vector<std::string>& notes() const { return notes_; }
  const std::string& failureReason() const { return failureReason_; }
  // The run has failed: nothing of what was written reaches the file at the finish.
  void abandon();

 private:
  enum class Way : std::uint8_t { replacement, inPlace };

  bool replacementCanTakeThePlace() const;
  bool directoryTakesEntries() const;
  WriteOutcome keepInPlace(const std::uint8_t* bytes, std::uint16_t count);
  WriteOutcome writeReplacement(const std::uint8_t* bytes, std::uint16_t count);
  bool writeKept();
  WriteOutcome failedWrite() const;
  int finishReplacement();
  void tellCommit();
  int finishInPlace();
  int writeReplacementInPlace();

  int original_;
  posix::UniqueFd directory_;
  bool directoryReadable_ = false;
  std::string entry_;
  struct stat opened_ {};
  posix::FileState expected_;
  posix::Openers openers_;
  Way way_ = Way::inPlace;
  bool touched_ = false;  // a write was made, if only the cut
  bool cut_ = false;      // the file ends where the writes end: nothing of the original past them
  int error_ = 0;         // a write failed: the original stays as it was
  // Written in place: the new contents from the start of the file, kept until the close. Into a
  // replacement: the blocks not yet written.
  std::vector<std::uint8_t> kept_;

  std::vector<std::string> notes_;
  std::string failureReason_;

  posix::Replacement replacement_;
  std::uint64_t sizeLimit_ = 0;    // no file of the process may pass it
  std::uint64_t certainRoom_ = 0;  // room that certainly takes the blocks kept
  bool tight_ = false;             // room is tight: every block is written at once
};

}  // namespace quib::host
