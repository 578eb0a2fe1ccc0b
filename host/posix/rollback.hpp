// A rollback copy: a record of the run's own beside a file written in place, telling what file the
// write changes, how (old and new sizes and contents) and what it was before, so that the next run
// that holds the file undoes a write a kill or a power cut interrupted, as a rollback journal
// does. The copy need not be made like the file: it is the runner's (mode 0600; a root run gives
// it to the file's owner, whose runs may then read it), and putting it back writes its old
// contents into the file in place, so another user's file that the runner
// may write is guarded as well as the runner's own.
//
// Calling sequence
//
//   RollbackCopy copy;
//   copy.make(directory, entry, file, record);  // durable beside the file, the file marked
//   ...the write in place, the file extended to the larger size first...
//   copy.discard();                               // written and durable: marker and copy go
//   restoreContents(file, record.old, ...);       // or the write failed: the old contents back,
//   copy.discard();                               // durable, and only then the copy goes
//
// and in a run that holds the file's lock before anything of it is read:
//
//   settleInterrupted(directory, entry, listing, file, mayWrite, settled);
//
// State diagram
//
//   none --make--> kept --discard--> none
//   kept --(the run dies)--> found by the next run, matched by the file's identity:
//     the file holds the new contents whole, or the old:          the copy goes
//     a state the write could have left (each 512-byte sector old,
//     new, or zero past the old end; the size old, larger or new): put back, then the copy goes
//     anything else, or a copy of the entry's name for another
//     file (another program's save, a file re-created):           set aside, the run refuses
//
// The copy is written without a name where the file system allows, and takes its own name (a
// random name of the entry's pattern, ending ".quib-rollback~") only once it is complete and
// durable, the directory synced; so a copy found under that name is always whole. A set-aside
// copy is renamed to one ending ".quib-kept~", which no run restores or removes. While a copy
// guards a file the file carries a marker (`kRollbackMarker`) naming it, so a run through another
// name finds it; a marker whose copy does not name the file it is on (a backup's) is ignored, and
// where the file system keeps no user attributes the copies in the file's own directory are
// matched by their records alone. A copy is trusted only where its owner could have written the
// file itself: the runner, the file's owner, or a user the file's mode lets write it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "host/posix/identity.hpp"
#include "host/posix/io.hpp"

namespace quib::host::posix {

// A fresh name for a rollback copy of `entry`, beside it.
std::string rollbackName(const std::string& entry);

// What a record binds to: the file's identity, and what tells a file re-created under a reused
// inode number from the one before, its birth time or its generation where the file system
// keeps one.
struct GuardedFile {
  FileIdentity identity;
  timespec born{};
  bool hasBirth = false;
  std::uint32_t generation = 0;
  bool hasGeneration = false;

  // Of the file open on `fd`; answers 0 or the errno.
  static int of(int fd, GuardedFile& out);
  bool sameFile(const GuardedFile& other) const;
};

// What a rollback copy holds: the file it guards, its times and its contents before the write,
// and the contents the write gives it.
struct RollbackRecord {
  GuardedFile file;
  timespec accessed{};
  timespec modified{};
  std::vector<std::uint8_t> old;
  std::vector<std::uint8_t> fresh;
};

std::vector<std::uint8_t> encodeRecord(const RollbackRecord& record);
// False when `bytes` are not a whole record.
bool decodeRecord(const std::vector<std::uint8_t>& bytes, RollbackRecord& record);

// Writes `old` back over the file open for writing on `fd`, cuts it there, makes it durable and
// gives it back the times `accessed` and `modified` where the runner may set them. Answers 0 or
// the errno.
int restoreContents(int fd, const std::vector<std::uint8_t>& old, const timespec& accessed,
                    const timespec& modified);

class RollbackCopy {
 public:
  RollbackCopy() = default;
  RollbackCopy(const RollbackCopy&) = delete;
  RollbackCopy& operator=(const RollbackCopy&) = delete;

  // Makes the copy of `record` beside `entry` of `directory` (open for reading), durable, and
  // marks the file open on `file` with it, synced. Answers 0 or the errno: EACCES, EPERM or
  // EROFS when the directory takes no copy from the runner; on any failure there is no copy.
  int make(int directory, const std::string& entry, int file, const RollbackRecord& record);
  bool kept() const { return kept_; }
  // The copy's name, given up by it (without taking memory).
  std::string takeName() { return std::move(name_); }
  // Removes the marker and the copy, and syncs the directory. Answers 0, or the errno of the
  // removal that failed: the copy stays, obsolete, for the next run to remove.
  int discard();

 private:
  int directory_ = -1;
  int file_ = -1;
  std::string name_;
  bool kept_ = false;
  bool marked_ = false;
};

// What a run found of an interrupted write on the file it opened.
struct Settled {
  enum class Outcome : std::uint8_t {
    nothing,       // no copy, or one that was obsolete
    putBack,       // a torn file put back as it was before the interrupted write
    setAside,      // a copy that the file no longer matches, set aside under `name`
    tornReadOnly,  // a torn file that the run may not write
  };
  Outcome outcome = Outcome::nothing;
  UniqueFd directory;  // set aside: the directory of the copy
  std::string name;    // set aside: the copy's name there now
};

// Settles what an interrupted in-place write left of the file open on `file` (for reading, and
// for writing when `mayWrite`), named `entry` in `directory` (open for reading; -1 when it cannot
// be), whose names are `listing` (none when they are not known; listed afresh where the file
// system keeps no markers): the copies its marker names and those beside it, as the state
// diagram above says. Answers 0 or the errno of what failed.
int settleInterrupted(int directory, const std::string& entry,
                      const std::vector<std::string>* listing, int file, bool mayWrite,
                      Settled& settled);

}  // namespace quib::host::posix
