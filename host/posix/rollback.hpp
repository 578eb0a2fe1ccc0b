// A rollback copy: the original's bytes and attributes, made durable beside it before a write in
// place begins, so that a run killed during that write (or a power cut before it is durable) can
// be undone by the next run that holds the file.
//
// Calling sequence
//
//   RollbackCopy copy;
//   copy.make(directory, entry, original, expected);  // durable beside it, the directory synced
//   overwrite(original, ...);                         // the write in place
//   copy.discard();   // written and durable: the copy goes, the directory synced
//   copy.putBack();   // the write failed partway: the original back as the copy has it
//
// and in a later run, holding the file's lock before anything of it is written:
//
//   restoreFound(directory, entry, original, owner, listing, restored);
//
// State diagram
//
//   none --make--> kept --discard--> none
//   kept --putBack--> none                  the original as it was, the copy gone
//   kept --(the run dies)--> found by the next run --restoreFound--> none
//
// The copy is written under a replacement name of the entry and takes its own name (a random
// name of the entry's pattern, ending ".quib-rollback~") only once it is complete and durable,
// so a copy found under that name is always a whole one. Only a copy that is the run's own
// (`isRunsOwn`) is ever used or removed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/posix/identity.hpp"

namespace quib::host::posix {

// A fresh name for a rollback copy of `entry`, beside it; and whether `name` is one.
std::string rollbackName(const std::string& entry);
bool isRollbackName(const std::string& name, const std::string& entry);

class RollbackCopy {
 public:
  RollbackCopy() = default;
  RollbackCopy(const RollbackCopy&) = delete;
  RollbackCopy& operator=(const RollbackCopy&) = delete;

  // Makes the copy of `entry` of `directory` (open for reading), which is open for writing on
  // `original` and must still be the file `expected` names. Answers 0, kChangedMeanwhile, or
  // the errno; on a failure there is no copy.
  int make(int directory, const std::string& entry, int original, const FileState& expected);
  bool kept() const { return !name_.empty(); }
  // Removes the copy and syncs the directory.
  void discard();
  // Writes the copy's bytes and attributes back over the original, makes it durable and removes
  // the copy. Answers 0 or the errno; on a failure the copy stays for the next run.
  int putBack();

 private:
  int directory_ = -1;
  int original_ = -1;
  uid_t owner_ = 0;
  std::string name_;
};

// Puts the original open for writing on `original` back from a rollback copy of `entry` among
// `listing` (the names in `directory`, open for reading) that is the run's own, `owner` being the
// file's owner; `restored` tells whether one was. Answers 0 or the errno of a restore that failed.
int restoreFound(int directory, const std::string& entry, int original, uid_t owner,
                 const std::vector<std::string>& listing, bool& restored);

}  // namespace quib::host::posix
